// The error value of the call frame: carried outward from binding, receiver
// access and conversions to the one place that raises it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/python.hpp"

namespace qel::py {

struct Error {
    // A built-in exception type, or nullptr when the interpreter already holds
    // the error (it was raised by an interpreter call or by the caller's code).
    PyObject* type = nullptr;
    // UTF-8 text; strings taken from Python objects keep lone surrogates
    // through "surrogatepass" so they come back unchanged.
    std::string message;
    // Index of the parameter whose conversion failed, or -1.
    int argument = -1;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(PyObject* type, std::string_view message) {
    return std::unexpected(Error{type, std::string(message)});
}

// The interpreter's pending error (or its absence) is the failure.
inline std::unexpected<Error> fail_pending() { return std::unexpected(Error{}); }

// Passes a failed step's error on, for a function whose own result differs.
template <class T>
std::unexpected<Error> failure_of(Result<T>& failed) {
    return std::unexpected(std::move(failed.error()));
}

}  // namespace qel::py
