// The watchdog's check (on the recording back-end) and its wait for the end
// of a process (on children of the test: processes it owns and ends).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/recording_system.h"
#include "watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t child_living_ms(int ms) {
    pid_t pid = fork();
    if (pid == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000u);
        _exit(0);
    }
    return pid;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Watchdog, FoundProcessesAreWatchedAMissStartsLinkhubAndTheSixthInARowReboots) {
    sys::RecordingSystem rec;
    sys::ScopedSystem scoped(rec);
    std::vector<pid_t> found;
    // A fork between its fork and exec also carries the name: both are watched.
    rec.answer("pidof linkhub").output = "412 977\n";
    EXPECT_EQ(app::watchdog_check(&found), app::kWatchdogCheckSeconds);
    EXPECT_EQ(found, (std::vector<pid_t>{412, 977}));
    rec.answer("pidof linkhub").status = 1;
    rec.answer("pidof linkhub").output = "";
    for (int miss = 1; miss <= 6; ++miss) {
        EXPECT_EQ(app::watchdog_check(&found), app::kWatchdogRetrySeconds);
        EXPECT_TRUE(found.empty());
    }
    std::vector<std::string> want{"pidof linkhub"};
    for (int i = 0; i < 6; ++i) want.insert(want.end(), {"pidof linkhub", "/bin/linkhub &"});
    want.push_back("reboot");
    EXPECT_EQ(rec.commands, want);
}

// Right after a crash linkhub may still be a zombie that pidof prints: it is
// a miss (start at once), not a find that waits the 60 s check.
TEST(Watchdog, AnEndedButUnreapedLinkhubIsAMiss) {
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    pid_t lives = child_living_ms(60000);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    sys::RecordingSystem rec;
    sys::ScopedSystem scoped(rec);
    std::vector<pid_t> found;
    rec.answer("pidof linkhub").output = std::to_string(zombie) + "\n";
    EXPECT_EQ(app::watchdog_check(&found), app::kWatchdogRetrySeconds);
    EXPECT_TRUE(found.empty());
    // Beside a running one it is simply watched with it.
    rec.answer("pidof linkhub").output = std::to_string(zombie) + " " + std::to_string(lives) + "\n";
    EXPECT_EQ(app::watchdog_check(&found), app::kWatchdogCheckSeconds);
    EXPECT_EQ(found, (std::vector<pid_t>{zombie, lives}));
    EXPECT_EQ(rec.commands, (std::vector<std::string>{"pidof linkhub", "/bin/linkhub &", "pidof linkhub"}));
    kill(lives, SIGKILL);
    waitpid(lives, nullptr, 0);
    waitpid(zombie, nullptr, 0);
}

TEST(Watchdog, TheEndOfAWatchedProcessIsNoticedAtOnce) {
    pid_t lives = child_living_ms(60000), ends = child_living_ms(200);
    auto t0 = Clock::now();
    EXPECT_TRUE(app::wait_for_exit({lives, ends}, 30));
    EXPECT_LT(seconds_since(t0), 5.0);  // not the 30 s of the check
    waitpid(ends, nullptr, 0);
    // A process that lives on: the wait lasts its time and reports no end.
    t0 = Clock::now();
    EXPECT_FALSE(app::wait_for_exit({lives}, 1));
    EXPECT_GE(seconds_since(t0), 0.9);
    kill(lives, SIGKILL);
    waitpid(lives, nullptr, 0);
    // One that is gone already.
    EXPECT_TRUE(app::wait_for_exit({lives}, 30));
}

}  // namespace
