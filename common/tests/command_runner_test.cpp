// The command runner on harmless shell commands (echo, sleep, kill of its
// own children): it returns at the shell's own exit even while a background
// child holds the output pipe, caps what it keeps, and kills the whole
// process group at the deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "command_runner.h"

namespace {

// Running (a killed child that nobody reaped yet, a zombie, is not).
bool alive(pid_t pid) {
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

pid_t pid_from(const std::string& out, const char* tag) {
    size_t at = out.find(tag);
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::stol(out.substr(at + std::string(tag).size())));
}

constexpr unsigned kLong = 120000;  // no case here comes near it

}  // namespace

TEST(CommandRunner, ReturnsAtTheShellsExitWhileABackgroundChildHoldsThePipe) {
    // The child keeps the pipe's write end for 60 s; the shell ends at once.
    // A runner that read to the end of the output would return only when
    // the child is gone.
    sys::CommandResult r = sys::run_bounded("echo updating; sleep 60 & echo child=$!; exit 4", true, 4096, kLong);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.output.substr(0, 9), "updating\n");
    pid_t child = pid_from(r.output, "child=");
    ASSERT_GT(child, 0) << r.output;
    EXPECT_TRUE(alive(child)) << "returned only after the background child ended";
    kill(child, SIGKILL);
    // Without capture too: the shell's status, while its child still runs.
    char tmpl[] = "/tmp/runner_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    r = sys::run_bounded(std::string("sleep 60 >/dev/null 2>&1 & echo $! > ") + tmpl + "; exit 5", false, 0, kLong);
    EXPECT_EQ(r.status, 5);
    std::ifstream in(tmpl);
    pid_t other = 0;
    in >> other;
    ASSERT_GT(other, 0);
    EXPECT_TRUE(alive(other));
    kill(other, SIGKILL);
    unlink(tmpl);
}

TEST(CommandRunner, KeepsAtMostTheCapAndNeverBlocksTheWriter) {
    // 1 MiB through a 64 KiB pipe with a cap of 10 bytes: the writer must be
    // read to its end (else it blocks and the deadline kills it).
    sys::CommandResult r = sys::run_bounded("head -c 1048576 /dev/zero | tr '\\0' x; exit 0", true, 10, kLong);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(10, 'x'));
}

TEST(CommandRunner, StatusesOfEachEnding) {
    struct Case {
        const char* cmd;
        int status;
        const char* out;
    } cases[] = {
        {"true", 0, ""},
        {"printf 'a\\nb'; exit 7", 7, "a\nb"},
        {"kill -9 $$", -1, ""},  // ended by a signal
        {"exit 127", 127, ""},
    };
    for (const Case& c : cases) {
        sys::CommandResult r = sys::run_bounded(c.cmd, true, 100, kLong);
        EXPECT_TRUE(r.started) << c.cmd;
        EXPECT_EQ(r.status, c.status) << c.cmd;
        EXPECT_EQ(r.output, c.out) << c.cmd;
    }
}

TEST(CommandRunner, TheDeadlineKillsTheCommandAndWhatItStarted) {
    // The shell waits on a child that would sleep 60 s; a second child sits
    // in the background. Both are in the command's group and die with it.
    sys::CommandResult r = sys::run_bounded("sleep 60 & echo bg=$!; sleep 60", true, 100, 300);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    pid_t bg = pid_from(r.output, "bg=");
    ASSERT_GT(bg, 0) << r.output;
    // Killed with the group: gone or a zombie soon after.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !alive(bg);
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
}

TEST(CommandRunner, TheCommandGetsDefaultSignalsWhateverTheCallerIgnores) {
    // The daemon ignores SIGPIPE; a pipeline in a command must still end its
    // writer by SIGPIPE (status 141 of "yes"), not run until its deadline.
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    sys::CommandResult r = sys::run_bounded("yes | head -c 3 >/dev/null", true, 100, 10000);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
}
