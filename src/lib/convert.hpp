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
Result<std::vector<float>> to_float_sequence(PyObject* object);

}  // namespace qel::py
