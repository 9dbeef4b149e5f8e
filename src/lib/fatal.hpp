// Internal failures: a report on standard error, then the process ends at once.
#pragma once

#include <source_location>
#include <string_view>

namespace qel::py {

[[noreturn]] void internal_failure(std::string_view message,
                                   std::source_location where = std::source_location::current()) noexcept;

// An interpreter call that the module cannot do without failed: print the
// pending error the way the interpreter does, then end the process.
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current()) noexcept;

// Returns `object` unchanged, or ends the process when it is null.
template <class T>
T* required(T* object, std::source_location where = std::source_location::current()) noexcept {
    if (object == nullptr) {
        api_call_failed(where);
    }
    return object;
}

}  // namespace qel::py
