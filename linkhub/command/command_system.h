// What the command layer asks of the operating system, behind one seam:
// shell commands, the clocks and sleeping. Unit tests point these at
// recorders and fixed clocks; the program uses the defaults.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace command_sys {

// Runs a shell command; returns its exit status or -1 (sys::run_command).
extern int (*run)(const std::string& cmd);
// Runs a shell command and returns at most max_bytes of its output
// (sys::read_command); status receives the exit status or -1.
extern std::string (*read)(const std::string& cmd, size_t max_bytes, int* status);
// Wall-clock time now (time()).
extern time_t (*now)();
// Monotonic clock now.
extern void (*monotonic)(timespec* ts);
// Sleeps ms milliseconds.
extern void (*pause_ms)(unsigned ms);
// File the local caster's source table is written to (the caster reads it).
extern const char* sourcetable_path;

}  // namespace command_sys
