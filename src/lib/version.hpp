#pragma once

#include <string_view>

namespace qel::py {

// Set by the build from the project version (pyproject.toml).
inline constexpr std::string_view VERSION = QEL_VERSION;

}  // namespace qel::py
