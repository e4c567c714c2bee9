/*
 * Prints the message to standard error and flushes it before aborting, since abort flushes no
 * streams.
 */
#include "platform/process_abort.hpp"

#include <cstdio>
#include <cstdlib>

namespace mirask::platform {

void abort_with_message(const char* message) {
    std::fprintf(stderr, "mirask: fatal internal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace mirask::platform
