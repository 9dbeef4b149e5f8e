// Escaping of raw names into file names of the namespace directory.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "slate/name_escape.hpp"
#include "test_support.hpp"

using qel::platform::escape_name;
using qel::platform::ESCAPED_NAME_LIMIT;
using qel::test::check;

namespace {

// Independent inverse of the escaping, for names short enough to be kept whole.
std::optional<std::string> unescape(const std::string& escaped) {
    if (escaped == "%") {
        return std::string();
    }
    std::string raw;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            raw.push_back(escaped[i]);
            continue;
        }
        if (i + 2 >= escaped.size()) {
            return std::nullopt;
        }
        raw.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
        i += 2;
    }
    return raw;
}

bool safe_file_name(const std::string& name) {
    if (name.empty() || name.size() > ESCAPED_NAME_LIMIT || name == "." || name == ".." || name[0] == '.') {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-' || c == '%' || c == '~';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

void test_table() {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"", "%"},
        {"alpha", "alpha"},
        {"qel_event_slot_7", "qel_event_slot_7"},
        {"A-z.0_9", "A-z.0_9"},
        {".", "%2E"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
        {"../x", "%2E.%2Fx"},
        {"a/b", "a%2Fb"},
        {"/etc/passwd", "%2Fetc%2Fpasswd"},
        {"a\\b", "a%5Cb"},
        {"a b", "a%20b"},
        {"%41", "%2541"},
        {"~", "%7E"},
        {std::string("\x01\n\x7f", 3), "%01%0A%7F"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"\xFF", "%FF"},
    };
    for (const auto& [raw, escaped] : cases) {
        check(escape_name(raw) == escaped, "escape table: " + escaped);
        check(unescape(escaped) == raw, "escape table reverses: " + escaped);
    }
}

void test_every_byte_reversible_and_safe() {
    std::set<std::string> seen;
    for (int byte = 0; byte < 256; ++byte) {
        for (const std::string& raw : {std::string(1, static_cast<char>(byte)), "x" + std::string(1, static_cast<char>(byte))}) {
            const std::string escaped = escape_name(raw);
            check(safe_file_name(escaped), "safe file name for byte " + std::to_string(byte));
            check(unescape(escaped) == raw, "reversible for byte " + std::to_string(byte));
            check(seen.insert(escaped).second, "distinct for byte " + std::to_string(byte));
        }
    }
}

void test_long_names() {
    const std::string long_a(300, 'a');
    const std::string hashed = escape_name(long_a);
    check(hashed.size() <= ESCAPED_NAME_LIMIT && safe_file_name(hashed), "long name fits the limit");
    // FNV-1a 128 of the 300 raw bytes, computed independently.
    check(hashed.ends_with("~EF07127BE1F9B7DDBA57177FCE2A24D9"), "long name ends with ~ and its hash");
    check(hashed.starts_with(std::string(150, 'a')), "long name keeps a readable prefix");
    check(escape_name(long_a) == hashed, "deterministic");

    std::string other = long_a;
    other.back() = 'b';
    check(escape_name(other) != hashed, "long names differing only at the end stay distinct");

    // A cut never splits an escape: the prefix is whole %2F groups.
    const std::string slashes = escape_name(std::string(300, '/'));
    const std::string prefix = slashes.substr(0, slashes.find('~'));
    check(!prefix.empty() && prefix.size() % 3 == 0 && unescape(prefix) == std::string(prefix.size() / 3, '/'),
          "long escaped name cut between escapes");
    check(safe_file_name(slashes), "long hostile name is a safe file name");

    // Exactly at the limit the name is kept whole; one byte more is hashed.
    const std::string at_limit(ESCAPED_NAME_LIMIT, 'k');
    check(escape_name(at_limit) == at_limit, "name at the limit kept");
    check(escape_name(at_limit + "k").find('~') != std::string::npos, "name over the limit hashed");
}

}  // namespace

int main() {
    qel::test::arm_watchdog(30);
    test_table();
    test_every_byte_reversible_and_safe();
    test_long_names();
    return 0;
}
