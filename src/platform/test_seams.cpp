/*
 * Returns a count from an environment variable only in MIRASK_TEST_SEAMS builds, parsed by
 * parse_byte_count; other builds return none without reading it.
 */
#include "platform/test_seams.hpp"

#include <cstdlib>

#include "platform/cgroup_hierarchy.hpp"

namespace mirask::platform {

std::optional<uint64_t> test_seam_count([[maybe_unused]] const char* name) {
#if defined(MIRASK_TEST_SEAMS)
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    return parse_byte_count(raw);
#else
    return std::nullopt;
#endif
}

}  // namespace mirask::platform
