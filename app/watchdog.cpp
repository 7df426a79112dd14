#include "watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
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
    if (status != 0) {
        exec_cmd("/bin/linkhub &");
        if (++nRetryTimes > kWatchdogMaxMisses) {
            nRetryTimes = 0;
            exec_cmd("reboot");
        }
        return kWatchdogRetrySeconds;
    }
    nRetryTimes = 0;
    *found = parse_pids(out);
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
