// Network check thread: pings three hosts; after three failed passes in a
// row the cellular radio is switched off and on again.
#pragma once

#include <cstddef>

namespace app {

// Runs "serial_atcmd <command>" and copies at most size - 1 bytes of its
// output into buffer (always NUL-terminated). Returns -1 for a missing
// argument or size 0 (or a command line over 128 bytes), -2 when the pipe
// cannot be opened, else the tool's exit status.
int at_response_callback(char* buffer, size_t size, const char* command);

[[noreturn]] void daemon_Data();

}  // namespace app
