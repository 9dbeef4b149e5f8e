// Turns a caller's raw name bytes into one safe file name of the slate's
// namespace directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::platform {

// Longest file name escape_name produces (the file system allows 255).
inline constexpr std::size_t ESCAPED_NAME_LIMIT = 200;

// Keeps [A-Za-z0-9._-] and writes every other byte as %XX (uppercase hex); a
// leading '.' is escaped too, so the result is never "." or ".." and never a
// hidden file; the empty name becomes "%". The mapping is reversible for every
// result of at most ESCAPED_NAME_LIMIT bytes. A longer result keeps a prefix
// and appends "~" and the 128-bit FNV-1a hash of the whole raw name in hex;
// '~' never occurs otherwise, so hashed names cannot meet unhashed ones.
std::string escape_name(std::string_view raw);

}  // namespace qel::platform
