#pragma once
// How much memory this process can ever hold at once: the machine's physical
// memory, lowered by the address-space limit (RLIMIT_AS) and by the cgroup v2
// memory limit (memory.max) when either is set. Allocations on Linux succeed
// far beyond this and fail only when the pages are touched, by the kernel
// killing the process, so sizes a caller declares are compared with it before
// anything is allocated for them.

#include <cstdint>

namespace mirask::platform {

// The limit in bytes; UINT64_MAX when nothing could be read. The limits are
// read at every call (a process may lower them), the physical size once.
uint64_t memory_limit_bytes();

}  // namespace mirask::platform
