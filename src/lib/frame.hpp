// The call frame: call descriptions, argument binding and conversion, and the
// single place where an error value becomes a Python exception.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/error.hpp"
#include "lib/reference.hpp"

namespace qel::py {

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

// The values bound to each parameter slot. A value given by position is held
// by the argument tuple, which the caller keeps for the whole call, and is
// only borrowed; one given by keyword is kept by a strong reference, since
// the dictionary may be the caller's own and change meanwhile.
class BoundArguments {
public:
    PyObject* operator[](std::size_t i) const { return values_[i]; }
    bool filled(std::size_t i) const { return values_[i] != nullptr; }
    void fill_positional(std::size_t i, PyObject* value) { values_[i] = value; }
    void fill_keyword(std::size_t i, PyObject* value) {
        kept_[i] = Reference::borrow(value);
        values_[i] = value;
    }

private:
    std::array<PyObject*, MAX_PARAMETERS> values_{};
    std::array<Reference, MAX_PARAMETERS> kept_{};
};

// Fills `bound` from the call's arguments, in the caller's frame: what it
// holds may run Python code when it is dropped, which no destructor of an
// expected may do (they are noexcept).
Result<void> bind(const CallDescription& call, PyObject* args, PyObject* kwargs, BoundArguments& bound);

std::unexpected<Error> type_test_failure(PyObject* object, std::string_view expected);

// Sets the interpreter's error from `error`, applying the argument-naming rule
// when the error came from converting a parameter of `call`; returns nullptr.
PyObject* raise(const CallDescription* call, Error error);

// The interpreter's pending error, taken out of it and normalised; all three
// are null when none was pending.
struct PendingError {
    Reference type;
    Reference value;
    Reference traceback;
};
PendingError take_pending_error();

// Sets the interpreter's error to a new `type` (a built-in exception type)
// with `message` as its one argument and `cause` (when not null) as its
// __cause__. The failure to return from there on.
std::unexpected<Error> raise_with_cause(PyObject* type, std::string_view message, Reference cause);

// Converts bound[i] with the i-th converter, in parameter order, stopping at
// the first failure, whose error is tagged with its parameter's index. Each
// method lists its converters in the order the checks are made.
template <class... Converters>
auto convert_arguments(const BoundArguments& bound, Converters&&... converters)
    -> Result<std::tuple<typename std::invoke_result_t<Converters&, PyObject*>::value_type...>> {
    static_assert(sizeof...(Converters) <= MAX_PARAMETERS);
    std::tuple<std::optional<typename std::invoke_result_t<Converters&, PyObject*>::value_type>...> values;
    Error failure;
    auto convert = [&]<std::size_t I>(std::integral_constant<std::size_t, I>, auto& converter) {
        auto result = converter(bound[I]);
        if (!result) {
            failure = std::move(result.error());
            failure.argument = static_cast<int>(I);
            return false;
        }
        std::get<I>(values).emplace(std::move(*result));
        return true;
    };
    const bool converted = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (convert(std::integral_constant<std::size_t, I>{}, converters) && ...);
    }(std::index_sequence_for<Converters...>{});
    if (!converted) {
        return std::unexpected(std::move(failure));
    }
    return std::apply([](auto&... value) { return std::tuple(std::move(*value)...); }, values);
}

// Runs body(bound) for a call of `call`, raising whatever fails.
template <class Body>
PyObject* invoke(const CallDescription& call, PyObject* args, PyObject* kwargs, Body&& body) {
    BoundArguments bound;
    if (kwargs == nullptr && PyTuple_Size(args) == static_cast<Py_ssize_t>(call.count)) {
        // Every parameter given by position and no keywords, the common
        // call, cannot fail to bind: its values are taken without the walk.
        for (std::size_t i = 0; i < call.count; ++i) {
            bound.fill_positional(i, PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
        }
    } else if (Result<void> binding = bind(call, args, kwargs, bound); !binding) {
        return raise(&call, std::move(binding.error()));
    }
    Result<PyObject*> result = body(bound);
    if (!result) {
        return raise(&call, std::move(result.error()));
    }
    return *result;
}

}  // namespace qel::py
