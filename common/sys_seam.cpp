// The back-ends of the system seam: the real one, the only place in the
// programs that calls system(), popen() and clock_gettime(), and the
// refusing one in place until a program's main() installs the real one.
#include "sys_seam.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace sys {

namespace {

int exit_status(int raw) {
    if (raw == -1) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return -1;
}

class RealSystem final : public System {
public:
    int run(const std::string& cmd) override { return exit_status(std::system(cmd.c_str())); }

    std::string read(const std::string& cmd, size_t max_bytes, int* status) override {
        std::string out;
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) {
            if (status) *status = -1;
            return out;
        }
        char buf[4096];
        size_t n;
        // Read to the end even past max_bytes, so the command never blocks
        // on a full pipe.
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            if (out.size() < max_bytes) out.append(buf, std::min(n, max_bytes - out.size()));
        }
        int raw = pclose(f);
        if (status) *status = exit_status(raw);
        return out;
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
    "/usrdata/ntrip_options",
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

int run_command(const std::string& cmd) { return g_current.load()->run(cmd); }
std::string read_command(const std::string& cmd, size_t max_bytes, int* status) {
    return g_current.load()->read(cmd, max_bytes, status);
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
