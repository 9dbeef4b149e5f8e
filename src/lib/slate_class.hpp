// PySharedSlate: a Python handle on one mapped view of a named slate.
#pragma once

#include "lib/class_cell.hpp"

namespace qel::py {

ClassCell& slate_class();

}  // namespace qel::py
