#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace sys {

namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor (kernels before 5.3) the shell's exit is
// looked for at least this often while its output is quiet.
constexpr int kExitCheckMaxMs = 20;
// After the shell ended, what it wrote is still read from the pipe, but at
// most this much: a background child that keeps writing must not hold the
// caller.
constexpr size_t kDrainAfterExitMax = 1u << 20;

int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

// The shell's start: own process group, default signals, nothing blocked;
// with capture, its standard output is the pipe's write end.
int spawn_shell(const std::string& cmd, int out_fd, pid_t* pid) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t acts;
    if (int e = posix_spawnattr_init(&attr)) return e;
    if (int e = posix_spawn_file_actions_init(&acts)) {
        posix_spawnattr_destroy(&attr);
        return e;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&acts, out_fd, STDOUT_FILENO);
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    int e = posix_spawn(pid, "/bin/sh", &acts, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&acts);
    posix_spawnattr_destroy(&attr);
    return e;
}

// Reads what the pipe holds now; false at its end (or a failure).
bool read_available(int fd, std::string& out, size_t max_output, size_t* budget) {
    char buf[4096];
    for (;;) {
        if (budget && *budget == 0) return true;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() < max_output) out.append(buf, std::min(static_cast<size_t>(n), max_output - out.size()));
            if (budget) *budget -= std::min(*budget, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The shell has ended (reaped into *raw), or not yet.
bool reaped(pid_t pid, int* raw) {
    for (;;) {
        pid_t r = waitpid(pid, raw, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {  // not our child any more (reaped elsewhere): nothing to wait for
            *raw = -1;
            return true;
        }
        return false;
    }
}

void reap_blocking(pid_t pid, int* raw) {
    while (waitpid(pid, raw, 0) < 0 && errno == EINTR) {}
}

}  // namespace

CommandResult run_bounded(const std::string& cmd, bool capture, size_t max_output, unsigned timeout_ms) {
    CommandResult res;
    int fds[2] = {-1, -1};
    if (capture && pipe2(fds, O_CLOEXEC) != 0) {
        res.error = errno;
        return res;
    }
    pid_t pid = -1;
    if (int e = spawn_shell(cmd, fds[1], &pid)) {
        res.error = e;
        if (capture) {
            close(fds[0]);
            close(fds[1]);
        }
        return res;
    }
    res.started = true;
    int out = fds[0];
    if (capture) {
        close(fds[1]);
        fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    }
    const int pidfd = open_pidfd(pid);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = -1;
    int check_ms = 1;  // without a pidfd: 1 ms, doubling up to kExitCheckMaxMs
    for (;;) {
        if (reaped(pid, &raw)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // Everything the command started in its group goes with it.
            kill(-pid, SIGKILL);
            reap_blocking(pid, &raw);
            res.timed_out = true;
            raw = -1;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        if (out >= 0) p[n++] = pollfd{out, POLLIN, 0};
        if (pidfd >= 0) p[n++] = pollfd{pidfd, POLLIN, 0};
        int wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        if (pidfd < 0) {
            wait_ms = std::min(wait_ms, check_ms);
            check_ms = std::min(check_ms * 2, kExitCheckMaxMs);
        }
        int r = poll(p, n, wait_ms);
        if (r > 0 && out >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!read_available(out, res.output, max_output, nullptr)) {
                close(out);  // end of output; the exit is still waited for
                out = -1;
            }
            check_ms = 1;
        }
    }
    if (out >= 0) {
        size_t budget = kDrainAfterExitMax;
        read_available(out, res.output, max_output, &budget);
        close(out);
    }
    if (pidfd >= 0) close(pidfd);
    res.status = exit_status(raw);
    return res;
}

}  // namespace sys
