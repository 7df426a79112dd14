// The back-ends of the system seam: the real one (with command_runner.cpp
// the only place in the programs that starts processes and reads
// clock_gettime()), and the refusing one in place until a program's main()
// installs the real one.
#include "sys_seam.h"

#include "command_runner.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

namespace sys {

namespace {

class RealSystem final : public System {
public:
    int run(const std::string& cmd) override { return run_for(cmd, kCommandTimeoutMs); }
    std::string read(const std::string& cmd, size_t max_bytes, int* status) override {
        return read_for(cmd, max_bytes, status, kCommandTimeoutMs);
    }

    int run_for(const std::string& cmd, unsigned timeout_ms) override {
        CommandResult r = run_bounded(cmd, false, 0, timeout_ms);
        if (!r.started) errno = r.error;
        return r.status;
    }

    std::string read_for(const std::string& cmd, size_t max_bytes, int* status, unsigned timeout_ms) override {
        CommandResult r = run_bounded(cmd, true, max_bytes, timeout_ms);
        if (status) *status = r.status;
        if (!r.started) errno = r.error;
        return std::move(r.output);
    }

    time_t wall_clock() override { return time(nullptr); }

    timespec monotonic() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    }

    void sleep_ms(unsigned ms) override {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    }
};

RealSystem g_real;

// Ends the process naming what reached the host: a test binary that runs
// product code without its fake fails here, at the command's text.
[[noreturn]] void refuse(const char* what, const std::string& text) {
    std::fprintf(stderr,
                 "\nREFUSED %s: \"%s\"\n"
                 "  No system back-end is in place in this binary (only a program's main() installs\n"
                 "  the real one); a test puts a sys::RecordingSystem or a redirected path there.\n",
                 what, text.c_str());
    std::fflush(stderr);
    std::abort();
}

// The default back-end until a program's main() installs the real one.
class RefusingSystem final : public System {
public:
    int run(const std::string& cmd) override { refuse("command", cmd); }
    std::string read(const std::string& cmd, size_t, int*) override { refuse("command", cmd); }
    time_t wall_clock() override { return g_real.wall_clock(); }
    timespec monotonic() override { return g_real.monotonic(); }
    void sleep_ms(unsigned ms) override { g_real.sleep_ms(ms); }
};

RefusingSystem g_refusing;
std::atomic<System*> g_default{&g_refusing};
std::atomic<System*> g_current{&g_refusing};

constexpr const char* kDevicePaths[] = {
    "/tmp/sourcetable.dat",
    "/sys/class/video4linux",
    "/usrdata/cors_service",
    "ca.pem",  // in the working directory ("/" for the daemon)
    "/sdcard",
    "/usrdata/admin_password",
};
static_assert(sizeof kDevicePaths / sizeof kDevicePaths[0] == static_cast<size_t>(Path::count_),
              "one device path per Path");
std::atomic<const char*> g_paths[static_cast<size_t>(Path::count_)];

}  // namespace

System& real_system() { return g_real; }

void use_real_system() {
    g_default = &g_real;
    g_current = &g_real;
}

System* use_system(System* s) { return g_current.exchange(s ? s : g_default.load()); }

int run_command(const std::string& cmd, unsigned timeout_ms) { return g_current.load()->run_for(cmd, timeout_ms); }
std::string read_command(const std::string& cmd, size_t max_bytes, int* status, unsigned timeout_ms) {
    return g_current.load()->read_for(cmd, max_bytes, status, timeout_ms);
}
time_t wall_clock() { return g_current.load()->wall_clock(); }
timespec monotonic() { return g_current.load()->monotonic(); }
void sleep_ms(unsigned ms) { g_current.load()->sleep_ms(ms); }

uint64_t monotonic_ms() {
    timespec t = monotonic();
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

double seconds_between(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

const char* path(Path p) {
    const char* v = g_paths[static_cast<size_t>(p)].load();
    if (v) return v;
    const char* device = kDevicePaths[static_cast<size_t>(p)];
    if (g_default.load() != &g_real) refuse("device path", device);
    return device;
}

void set_path(Path p, const char* value) { g_paths[static_cast<size_t>(p)] = value; }

}  // namespace sys
