#include "slate/name_escape.hpp"

#include <array>

namespace qel::platform {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";
constexpr std::size_t HASH_HEX_DIGITS = 32;

constexpr bool is_kept(unsigned char byte, bool leading) noexcept {
    if (byte == '.') {
        return !leading;
    }
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

unsigned __int128 fnv1a_128(std::string_view raw) noexcept {
    constexpr unsigned __int128 offset_basis =
        (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
    constexpr unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) | 0x13bu;
    unsigned __int128 hash = offset_basis;
    for (const char c : raw) {
        hash ^= static_cast<unsigned char>(c);
        hash *= prime;
    }
    return hash;
}

std::string hex_128(unsigned __int128 value) {
    std::string digits(HASH_HEX_DIGITS, '0');
    for (std::size_t i = HASH_HEX_DIGITS; i-- > 0;) {
        digits[i] = HEX_DIGITS[static_cast<std::size_t>(value & 0xF)];
        value >>= 4;
    }
    return digits;
}

}  // namespace

std::string escape_name(std::string_view raw) {
    if (raw.empty()) {
        return "%";
    }
    std::string escaped;
    escaped.reserve(raw.size());
    // Where each raw byte's escape begins, so a long name is cut between escapes.
    constexpr std::size_t prefix_limit = ESCAPED_NAME_LIMIT - 1 - HASH_HEX_DIGITS;
    std::size_t prefix_end = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (is_kept(byte, i == 0)) {
            escaped.push_back(static_cast<char>(byte));
        } else {
            escaped.push_back('%');
            escaped.push_back(HEX_DIGITS[byte >> 4]);
            escaped.push_back(HEX_DIGITS[byte & 0xF]);
        }
        if (escaped.size() <= prefix_limit) {
            prefix_end = escaped.size();
        }
    }
    if (escaped.size() <= ESCAPED_NAME_LIMIT) {
        return escaped;
    }
    escaped.resize(prefix_end);
    escaped.push_back('~');
    escaped += hex_128(fnv1a_128(raw));
    return escaped;
}

}  // namespace qel::platform
