// Shell commands and sleeps of the daemon's threads.
#pragma once

#include <cstddef>

namespace app {

// Formats a command into a 256-byte buffer and runs it with the system
// shell. A command that would not fit is not run (returns -1); otherwise
// returns the exit status (-1 when it could not run or was killed).
int exec_cmd(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sleeps whole seconds (the system seam's sleep: nanosleep in the program,
// so a time-scaled test run scales it too).
void sleep_seconds(unsigned seconds);

}  // namespace app
