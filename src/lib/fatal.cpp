#include "lib/fatal.hpp"

#include "lib/interface_text.hpp"
#include "lib/python.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel::py {

namespace {

// Report locations relative to the source tree, not to the build machine.
std::string_view source_relative(std::string_view file) {
    if (auto at = file.rfind("src/"); at != std::string_view::npos) {
        return file.substr(at);
    }
    return file;
}

}  // namespace

void internal_failure(std::string_view message, std::source_location where) noexcept {
    const std::string_view file = source_relative(where.file_name());
    std::fprintf(stderr, "%.*s:%u:%u: %.*s\n", static_cast<int>(file.size()), file.data(),
                 static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

void api_call_failed(std::source_location where) noexcept {
    if (PyErr_Occurred() != nullptr) {
        PyErr_PrintEx(0);
    }
    internal_failure(fixed::API_CALL_FAILED, where);
}

}  // namespace qel::py
