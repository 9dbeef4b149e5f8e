// One converter per conversion kind: a Python object in, a native value or an
// error value out. All run with the interpreter lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace qel::py {

Result<std::string> to_text(PyObject* object);
Result<std::uint32_t> to_u32(PyObject* object);
Result<float> to_float(PyObject* object);
// Converts every element, in iteration order. Elements past `needed` may be
// left out when converting them can neither fail nor run any code: a caller
// that looks at no more than `needed` elements sees no difference.
Result<std::vector<float>> to_float_sequence(PyObject* object, std::size_t needed);

}  // namespace qel::py
