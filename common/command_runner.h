// Runs one shell command and waits for the shell's own exit, never for the
// end of its output: a background child the command leaves behind (a
// daemon it starts) may hold the output pipe open for its whole life, and
// the caller must not wait that long. Every command has a deadline; at the
// deadline the command's process group (the shell and everything it
// started that did not leave the group) is killed.
//
// The real back-end of the system seam (sys_seam.cpp) runs every command
// through here. Nothing here logs: the result says what happened.
#pragma once

#include <cstddef>
#include <string>

namespace sys {

struct CommandResult {
    bool started = false;    // the shell could be started (else error holds errno)
    bool timed_out = false;  // killed at the deadline
    int status = -1;         // exit status; -1 when not started, killed or ended by a signal
    int error = 0;           // errno of a failed start
    std::string output;      // standard output, at most max_output bytes (capture only)
};

// "/bin/sh -c cmd" in a process group of its own, with default signal
// dispositions and an empty signal mask (whatever the caller ignores or
// blocks). capture: its standard output is read (at most max_output bytes
// kept, the rest read and dropped while it runs, so it never blocks on a
// full pipe); otherwise it writes where the caller's output goes. Returns
// once the shell has ended or timeout_ms have passed; what the shell wrote
// before it ended is in output, later writes of its background children are
// not waited for.
CommandResult run_bounded(const std::string& cmd, bool capture, size_t max_output, unsigned timeout_ms);

}  // namespace sys
