// Reading the elements of a number sequence straight from its buffer, for the
// types whose iteration is known to yield exactly those numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lib/python.hpp"

namespace qel::py {

// The first `limit` elements, each narrowed exactly as iterating and converting
// it would; nullopt (nothing pending) when the object is not one of those
// types or its buffer is of a kind whose iteration could differ.
std::optional<std::vector<float>> buffer_elements(PyObject* object, std::size_t limit);

// The same into `out` (its size is the limit), without allocating: the number
// of elements written, or nullopt as above.
std::optional<std::size_t> buffer_elements_into(PyObject* object, std::span<float> out);

}  // namespace qel::py
