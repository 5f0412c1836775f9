#pragma once
// ContextError: a chain of messages, outermost first, and its two text forms.
// Result<T>: a value or a ContextError; Status is a Result that carries no value.

#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvex {

struct ContextError {
    std::vector<std::string> messages;  // outermost first, never empty
};

// A plain message with no cause.
ContextError error_message(std::string message);
// Puts `context` over `inner`, which becomes its cause.
ContextError with_context(ContextError inner, std::string context);
// The operating system's description of `errnum`: "{strerror} (os error {errnum})".
std::string os_error_text(int errnum);
ContextError os_error(int errnum);

// Messages joined by ": ".
std::string one_line(const ContextError& error);
// Outermost message, then "Caused by:" and one (numbered when two or more) line per cause.
std::string report_form(const ContextError& error);

struct Done {};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ContextError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& value() const& { return std::get<0>(state_); }
    ContextError& error() & { return std::get<1>(state_); }
    ContextError&& error() && { return std::get<1>(std::move(state_)); }
    const ContextError& error() const& { return std::get<1>(state_); }

  private:
    std::variant<T, ContextError> state_;
};

using Status = Result<Done>;
inline Status success() {
    return Done{};
}

// Runs `step` (returning a Result); an allocation failure inside it becomes the plain error
// "Out of memory".
template <class Step>
auto out_of_memory_as_error(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return error_message("Out of memory");
    }
}

}  // namespace morvex

// Returns the error of a failed Result (a named one or a call's) from the enclosing function,
// which must return a Result. A named Result is only looked at, not moved, when it succeeded.
#define MORVEX_TRY(...)                                                   \
    do {                                                                  \
        if (auto&& morvex_try_result = (__VA_ARGS__); !morvex_try_result) \
            return std::move(morvex_try_result).error();                  \
    } while (false)
