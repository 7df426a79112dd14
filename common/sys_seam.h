// The one seam between the programs and the operating system: running a
// shell command, reading a command's output, the wall clock, the monotonic
// clock, sleeping, and the device paths tests redirect.
//
// Product code calls the free functions below; they go to the back-end in
// place. A program's main() puts the real one there (use_real_system);
// until then the back-end in place refuses: a command, or a device path
// that was not redirected, ends the process with a message naming it, so
// a test that forgot its fake (a recording back-end with a fake clock:
// common/testing/recording_system.h) fails instead of touching the host.
// The clocks and sleeping are the real ones under the refusing back-end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace sys {

// Longest a command may run unless its caller says otherwise (a modem
// query, uci, a Wi-Fi reload take seconds; one that hangs is killed).
constexpr unsigned kCommandTimeoutMs = 60000;

class System {
public:
    virtual ~System() = default;
    // Runs cmd through /bin/sh; the exit status, or -1 when it could not run
    // or ended by a signal.
    virtual int run(const std::string& cmd) = 0;
    // Runs cmd and returns at most max_bytes of its standard output; status
    // (if given) receives the exit status or -1.
    virtual std::string read(const std::string& cmd, size_t max_bytes, int* status) = 0;
    // The same with a deadline: the real back-end waits for the shell's own
    // exit (not for the end of its output, which a background child may
    // hold) and kills the command's process group after timeout_ms (status
    // -1). Back-ends without a clock of their own ignore the deadline.
    virtual int run_for(const std::string& cmd, unsigned timeout_ms) {
        (void)timeout_ms;
        return run(cmd);
    }
    virtual std::string read_for(const std::string& cmd, size_t max_bytes, int* status, unsigned timeout_ms) {
        (void)timeout_ms;
        return read(cmd, max_bytes, status);
    }
    virtual time_t wall_clock() = 0;
    virtual timespec monotonic() = 0;
    virtual void sleep_ms(unsigned ms) = 0;
};

// The back-end of the running program (system(), popen, time(),
// CLOCK_MONOTONIC, nanosleep).
System& real_system();

// Puts the real back-end in place and lets the device paths through. Each
// program's main() calls it first; nothing else does.
void use_real_system();

// Puts s in place for every later call (nullptr: the default again, the
// refusing back-end unless use_real_system ran) and returns the one it
// replaces. Tests only; s must outlive its use.
System* use_system(System* s);

int run_command(const std::string& cmd, unsigned timeout_ms = kCommandTimeoutMs);
std::string read_command(const std::string& cmd, size_t max_bytes = 65536, int* status = nullptr,
                         unsigned timeout_ms = kCommandTimeoutMs);
time_t wall_clock();
timespec monotonic();
void sleep_ms(unsigned ms);

// The monotonic clock in whole milliseconds.
uint64_t monotonic_ms();

// Seconds from `from` to `to` (monotonic stamps).
double seconds_between(const timespec& from, const timespec& to);

// Device paths that tests point elsewhere.
enum class Path {
    sourcetable,     // the local caster's source table (the caster reads it)
    video4linux,     // the sysfs folder of the video devices (camera scan)
    cors_service,    // one line: the account service's host, "https://" before it for TLS
    cors_ca,         // the CA certificates that the account service's https is checked against
    sdcard,          // the SD card's folder, where the receiver's recordings go
    admin_password,  // the web API's administrator password record (salted hash)
    count_,
};
// The redirected path, else the device path; without a redirection before
// use_real_system ran, the refusal (as for a command).
const char* path(Path p);
// Redirects p (nullptr: the device path again); value must outlive its use.
void set_path(Path p, const char* value);

}  // namespace sys
