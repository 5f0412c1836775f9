// Default sanitizer settings compiled into sanitized builds (MORVEX_SANITIZE), so that the
// tool started by a test with a minimal environment still stops at the first report and
// makes it visible: the report goes to standard error and the process aborts (SIGABRT), which
// no test mistakes for one of the tool's own exit statuses. ASAN_OPTIONS / UBSAN_OPTIONS in
// the environment still override these.
//
// allocator_may_return_null: the tool turns a failed calloc/malloc into "Out of memory"; the
// sanitizer must let that failure through instead of ending the process.

extern "C" {

const char* __asan_default_options() {
    return "detect_leaks=1:halt_on_error=1:abort_on_error=1:print_stacktrace=1:"
           "allocator_may_return_null=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options() {
    return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}

const char* __lsan_default_options() {
    return "print_suppressions=0";
}
}
