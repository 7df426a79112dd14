#include "watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shell.h"
#include "sys_seam.h"

namespace app {
namespace {

int nRetryTimes = 0;  // consecutive checks that did not find linkhub

// The pids that "pidof" printed, at most kWatchdogMaxWatched.
std::vector<pid_t> parse_pids(const std::string& text) {
    std::vector<pid_t> pids;
    const char* p = text.c_str();
    while (*p && pids.size() < kWatchdogMaxWatched) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) {
            ++p;
            continue;
        }
        if (v > 0) pids.push_back(static_cast<pid_t>(v));
        p = end;
    }
    return pids;
}

// A process that has ended but is not yet reaped (a zombie) still carries
// its name, so pidof prints it: right after a crash it must count as gone,
// or the restart waits a whole check. Unknown state counts as running.
bool has_ended(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')' (comm may hold one).
    const char* close = std::strrchr(buf, ')');
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool any_gone(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    return false;
}

// Without pidfds: a look once a second.
bool probe_for_exit(const std::vector<pid_t>& pids, unsigned seconds) {
    for (unsigned i = 0; i < seconds; ++i) {
        if (any_gone(pids)) return true;
        sleep_seconds(1);
    }
    return any_gone(pids);
}

}  // namespace

unsigned watchdog_check(std::vector<pid_t>* found) {
    found->clear();
    int status = -1;
    std::string out = sys::read_command("pidof linkhub", 1024, &status);
    std::vector<pid_t> pids = parse_pids(out);
    bool running = false;
    for (pid_t pid : pids) running = running || !has_ended(pid);
    if (status != 0 || !running) {
        exec_cmd("/bin/linkhub &");
        if (++nRetryTimes > kWatchdogMaxMisses) {
            nRetryTimes = 0;
            exec_cmd("reboot");
        }
        return kWatchdogRetrySeconds;
    }
    nRetryTimes = 0;
    *found = pids;
    return kWatchdogCheckSeconds;
}

bool wait_for_exit(const std::vector<pid_t>& pids, unsigned seconds) {
    if (pids.empty()) {
        sleep_seconds(seconds);
        return false;
    }
    pollfd fds[kWatchdogMaxWatched];
    size_t n = 0;
    for (pid_t pid : pids) {
        if (n == kWatchdogMaxWatched) break;
        int fd = open_pidfd(pid);
        if (fd < 0) {
            if (errno == ESRCH) {  // ended already
                for (size_t i = 0; i < n; ++i) close(fds[i].fd);
                return true;
            }
            for (size_t i = 0; i < n; ++i) close(fds[i].fd);
            return probe_for_exit(pids, seconds);  // no pidfds here (old kernel)
        }
        fds[n++] = pollfd{fd, POLLIN, 0};
    }
    // A pidfd turns readable when its process ends.
    int r;
    do {
        r = poll(fds, n, static_cast<int>(seconds * 1000u));
    } while (r < 0 && errno == EINTR);
    for (size_t i = 0; i < n; ++i) close(fds[i].fd);
    return r > 0;
}

void daemon_Proc() {
    std::vector<pid_t> found;
    for (;;) {
        unsigned wait = watchdog_check(&found);
        wait_for_exit(found, wait);
    }
}

}  // namespace app
