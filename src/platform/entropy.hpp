#pragma once
// Fresh keys from the operating system's entropy source.

#include <cstdint>

namespace mirask::platform {

// A key no earlier call of this process returned: one entropy read per
// process, then the next element of a mixed counter sequence. Thread-safe,
// and without any thread-local state.
uint64_t fresh_hash_key();

}  // namespace mirask::platform
