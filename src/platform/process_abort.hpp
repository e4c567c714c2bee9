#pragma once
// Ending the process on a broken internal invariant: the message goes to
// standard error, then the process aborts. The lowest layer, so that both the
// platform and the engine can use it.

namespace mirask::platform {

[[noreturn]] void abort_with_message(const char* message);

}  // namespace mirask::platform
