#pragma once

#include <string_view>

#include "core/build_id.hpp"

namespace qel::py {

// Set by the build from the project version (pyproject.toml).
inline constexpr std::string_view VERSION = QEL_VERSION;

// The version text of the module docstring: the version and, after a "+",
// the id of this build (core/build_id.hpp), which qelkit matches against the
// core's before it loads.
inline constexpr std::string_view VERSION_TEXT = QEL_VERSION "+" QEL_BUILD_ID;

}  // namespace qel::py
