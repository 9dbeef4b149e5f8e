// Text taken out of Python objects for messages.
#pragma once

#include <optional>
#include <string>

#include "lib/python.hpp"

namespace qel::py {

// UTF-8 of a str, lone surrogates passed through; nullopt (error cleared) otherwise.
std::optional<std::string> utf8_of(PyObject* text);

// str(object); when str() raises, the error goes to the unraisable hook and
// "<unprintable TYPE object>" stands in.
std::string display(PyObject* object);

// __qualname__ of the object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);

// A new str from UTF-8 that may carry passed-through surrogates; ends the
// process when the interpreter cannot make it.
PyObject* new_text(const std::string& utf8);

}  // namespace qel::py
