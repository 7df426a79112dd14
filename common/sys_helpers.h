// Small helpers for running device commands through the shell.
#pragma once

#include <string>

namespace sys {

// Quotes s as one shell word: 'it'\''s' style, safe for any byte.
std::string shell_quote(const std::string& s);

// Runs cmd through /bin/sh (system()); returns the exit status, or -1 when
// the command could not be run or ended by a signal.
int run_command(const std::string& cmd);

// Runs cmd through popen and returns at most max_bytes of its standard
// output; status (if given) receives the exit status or -1.
std::string read_command(const std::string& cmd, size_t max_bytes = 65536, int* status = nullptr);

}  // namespace sys
