#include "engine/support/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace mirask {

void fatal(const char* message) {
    std::fprintf(stderr, "mirask: fatal internal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace mirask
