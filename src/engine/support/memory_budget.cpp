#include "engine/support/memory_budget.hpp"

#include <cstdio>

#include "engine/support/checked_math.hpp"
#include "platform/memory_limit.hpp"

namespace mirask {

PlannedBytes& PlannedBytes::add(uint64_t more) {
    if (__builtin_add_overflow(bytes, more, &bytes)) bytes = UINT64_MAX;
    return *this;
}

PlannedBytes& PlannedBytes::add(uint64_t count, uint64_t unit_bytes) {
    return add(saturating_mul(count, unit_bytes));
}

std::string format_bytes(uint64_t bytes) {
    if (bytes == UINT64_MAX) return "more than 16.0 EiB";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

Status check_planned_bytes(const std::string& subject, const char* purpose, PlannedBytes planned) {
    const uint64_t limit = platform::memory_limit_bytes();
    if (planned.bytes <= limit) return success();
    std::string message = subject;
    message += " needs ";
    message += format_bytes(planned.bytes);
    message += " for ";
    message += purpose;
    message += ", more than the ";
    message += format_bytes(limit);
    message += " this process can hold";
    return Failure{message, FailureKind::Memory};
}

}  // namespace mirask
