#pragma once
// SharedLibrary: a library opened with dlopen by its soname, closed when its holder goes. Its
// functions are looked up by name into tables typed from the library's own header, so that a
// library that only some files need is loaded when such a file is opened, not at start-up.

#include <bit>
#include <string>
#include <type_traits>
#include <utility>

#include "front_end/base/context_error.hpp"

namespace morvex {

struct SharedLibrary {
    void* handle = nullptr;  // from dlopen; nullptr holds nothing
    std::string soname;

    SharedLibrary() = default;
    SharedLibrary(void* h, std::string name) : handle(h), soname(std::move(name)) {}
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();
};

// The library `soname`, found as the dynamic loader finds it, all its symbols bound now;
// otherwise "cannot load {soname}: {the loader's message}".
Result<SharedLibrary> open_shared_library(const char* soname);

// The address of `name` in `library`, or "cannot find {name} in {soname}: {the loader's message}".
Result<void*> find_symbol(const SharedLibrary& library, const char* name);

// `slot` set to the function `name` of `library`.
template <class Function>
Status bind_function(const SharedLibrary& library, Function*& slot, const char* name) {
    static_assert(std::is_function_v<Function>);
    auto address = find_symbol(library, name);
    MORVEX_TRY(address);
    slot = std::bit_cast<Function*>(address.value());
    return success();
}

// A table of a library's functions with the library that holds them, open as long as the
// table is kept.
template <class Functions>
struct LoadedLibrary {
    SharedLibrary library;
    Functions functions{};
};

// Opens `soname` and fills a table with `bind`, which names each function (MORVEX_BIND).
template <class Functions>
Result<LoadedLibrary<Functions>> load_library(const char* soname,
                                              Status (*bind)(const SharedLibrary&, Functions&)) {
    auto opened = open_shared_library(soname);
    MORVEX_TRY(opened);
    LoadedLibrary<Functions> loaded{std::move(opened).value()};
    MORVEX_TRY(bind(loaded.library, loaded.functions));
    return loaded;
}

}  // namespace morvex

// The name `function` has after macro expansion: the symbol's own name, where a header renames
// its functions (ICU's version suffix, u_strToLower to u_strToLower_72).
#define MORVEX_SYMBOL_NAME(function) MORVEX_SYMBOL_TEXT(function)
#define MORVEX_SYMBOL_TEXT(function) #function

// Binds `slot`, declared as decltype(&function), to `function` of `library`; a failure returns
// from the enclosing function, which returns a Status. The unevaluated assignment checks that
// the slot takes the header's declaration of the function.
#define MORVEX_BIND(library, slot, function)                                                  \
    do {                                                                                      \
        static_cast<void>(sizeof((slot) = &function));                                        \
        MORVEX_TRY(::morvex::bind_function((library), (slot), MORVEX_SYMBOL_NAME(function))); \
    } while (false)
