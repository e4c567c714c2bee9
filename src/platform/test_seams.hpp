#pragma once
// Knobs of the test builds. A build configured with MIRASK_TEST_SEAMS reads
// them from the environment so that a Python test gets the same verdict on
// every machine (plans made for more processors than the machine has, a
// memory limit below every machine's); a release build never reads them and
// `test_seam_count` returns none there.

#include <cstdint>
#include <optional>

namespace mirask::platform {

// The value of environment variable `name` when this is a test build and it
// holds a plain decimal count (surrounding white space allowed); none
// otherwise. Read at every call, so a test may change it between calls.
std::optional<uint64_t> test_seam_count(const char* name);

}  // namespace mirask::platform
