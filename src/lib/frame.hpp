// The call frame: call descriptions, argument binding, receiver access and the
// single place where an error value becomes a Python exception.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.hpp"
#include "lib/reference.hpp"

namespace qel::py {

// The binding layer's own name, which starts the re-initialisation message, and
// its names for Python types in type-test failures.
inline constexpr std::string_view BINDING_LAYER = "qelbind";
inline constexpr std::string_view TEXT_TYPE_NAME = "PyString";
inline constexpr std::string_view LIST_TYPE_NAME = "PyList";

inline constexpr std::size_t MAX_PARAMETERS = 3;

// Every parameter of this module is required and may be given by position or
// by keyword.
struct CallDescription {
    const char* class_part;  // nullptr for a module function
    const char* function_part;
    std::array<const char*, MAX_PARAMETERS> parameters;
    std::size_t count;

    std::string full_name() const;
};

// Strong references to the values bound to each parameter slot.
class BoundArguments {
public:
    PyObject* operator[](std::size_t i) const { return slots_[i].get(); }
    bool filled(std::size_t i) const { return static_cast<bool>(slots_[i]); }
    void fill(std::size_t i, PyObject* value) { slots_[i] = Reference::borrow(value); }

private:
    std::array<Reference, MAX_PARAMETERS> slots_{};
};

Result<BoundArguments> bind(const CallDescription& call, PyObject* args, PyObject* kwargs);

std::unexpected<Error> type_test_failure(PyObject* object, std::string_view expected);

// Sets the interpreter's error from `error`, applying the argument-naming rule
// when the error came from converting a parameter of `call`; returns nullptr.
PyObject* raise(const CallDescription* call, Error error);

// Runs a conversion of parameter `index`, tagging its failure with the index.
template <class Convert>
auto convert_argument(const BoundArguments& bound, int index, Convert&& convert) {
    auto result = convert(bound[static_cast<std::size_t>(index)]);
    if (!result) {
        result.error().argument = index;
    }
    return result;
}

// Runs body(bound) for a call of `call`, raising whatever fails.
template <class Body>
PyObject* invoke(const CallDescription& call, PyObject* args, PyObject* kwargs, Body&& body) {
    Result<BoundArguments> binding = bind(call, args, kwargs);
    if (!binding) {
        return raise(&call, std::move(binding.error()));
    }
    // Out of the expected, whose destructor is noexcept: dropping a reference
    // may run Python code, where the interpreter may end this thread.
    const BoundArguments bound = std::move(*binding);
    Result<PyObject*> result = body(bound);
    if (!result) {
        return raise(&call, std::move(result.error()));
    }
    return *result;
}

}  // namespace qel::py
