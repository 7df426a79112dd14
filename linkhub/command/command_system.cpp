#include "command_system.h"

#include <unistd.h>

#include "sys_helpers.h"

namespace command_sys {

namespace {
int default_run(const std::string& cmd) { return sys::run_command(cmd); }
std::string default_read(const std::string& cmd, size_t max_bytes, int* status) {
    return sys::read_command(cmd, max_bytes, status);
}
time_t default_now() { return time(nullptr); }
void default_monotonic(timespec* ts) { clock_gettime(CLOCK_MONOTONIC, ts); }
void default_pause(unsigned ms) { usleep(ms * 1000u); }
}  // namespace

int (*run)(const std::string&) = default_run;
std::string (*read)(const std::string&, size_t, int*) = default_read;
time_t (*now)() = default_now;
void (*monotonic)(timespec*) = default_monotonic;
void (*pause_ms)(unsigned) = default_pause;
const char* sourcetable_path = "/tmp/sourcetable.dat";

}  // namespace command_sys
