#pragma once

#include "lib/python.hpp"

namespace qel::py {

// The method definition of the module function compress_sparse.
PyMethodDef& compress_sparse_definition();

}  // namespace qel::py
