#pragma once
// Internal invariants that callers already guarantee. A violation is fatal:
// the message goes to standard error and the process ends. No input a caller
// can pass may reach one of these.
//
// Allocation failures are NOT fatal: they surface as std::bad_alloc (or
// std::length_error for absurd sizes), worker threads forward them to the
// thread that joins them, and the Python entry points raise MemoryError.

namespace mirask {

[[noreturn]] void fatal(const char* message);

}  // namespace mirask

#define MIRASK_ASSERT(condition, message)          \
    do {                                           \
        if (!(condition)) ::mirask::fatal(message); \
    } while (0)
