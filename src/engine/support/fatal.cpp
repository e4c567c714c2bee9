/*
 * Ends the process through the platform's abort, printing the message.
 */
#include "engine/support/fatal.hpp"

#include "platform/process_abort.hpp"

namespace mirask {

void fatal(const char* message) { platform::abort_with_message(message); }

}  // namespace mirask
