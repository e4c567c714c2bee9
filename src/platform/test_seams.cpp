#include "platform/test_seams.hpp"

#include <cstdlib>
#include <string_view>

namespace mirask::platform {

std::optional<uint64_t> test_seam_count([[maybe_unused]] const char* name) {
#if defined(MIRASK_TEST_SEAMS)
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string_view text(raw);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
#else
    return std::nullopt;
#endif
}

}  // namespace mirask::platform
