// The system seam: the real back-end's exit statuses and output limit, the
// refusing default of every binary whose main() did not install the real
// one, and the recording back-end that tests put in its place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys_seam.h"
#include "testing/recording_system.h"

TEST(SysSeam, RealBackEndStatusesAndOutput) {
    struct Case {
        const char* cmd;
        int status;
        const char* out;  // read with a limit of 5 bytes
    } cases[] = {
        {"true", 0, ""},
        {"exit 3", 3, ""},
        {"printf 'abcdefgh'", 0, "abcde"},  // cut, still read to the end
        {"kill -9 $$", -1, ""},             // ended by a signal
        {"printf 'x\\ny'; exit 7", 7, "x\ny"},
    };
    // Called on the back-end itself: these harmless commands are the only
    // ones a test runs for real.
    sys::System& real = sys::real_system();
    for (const Case& c : cases) {
        EXPECT_EQ(real.run(std::string(c.cmd) + " >/dev/null"), c.status) << c.cmd;
        int status = 99;
        EXPECT_EQ(real.read(c.cmd, 5, &status), c.out) << c.cmd;
        EXPECT_EQ(status, c.status) << c.cmd;
    }
    timespec a = real.monotonic();
    real.sleep_ms(20);
    EXPECT_GE(sys::seconds_between(a, real.monotonic()), 0.019);
}

// Without a back-end of its own a test binary reaches the refusing one: a
// command (a clock write is one), a read or a device path that was not
// redirected ends the process with a message that names it. The clocks
// and sleeping stay real.
TEST(SysSeamDeathTest, TheDefaultBackEndRefusesCommandsAndDevicePaths) {
    EXPECT_DEATH(sys::run_command("date -s '2026-01-01 00:00:00'"), "REFUSED command: \"date -s '2026-01-01 00:00:00'\"");
    EXPECT_DEATH(sys::read_command("iptables -t nat -F"), "REFUSED command: \"iptables -t nat -F\"");
    EXPECT_DEATH(sys::path(sys::Path::sourcetable), "REFUSED device path: \"/tmp/sourcetable.dat\"");
    EXPECT_DEATH(sys::path(sys::Path::cors_service), "REFUSED device path: \"/usrdata/cors_service\"");
    // Putting a fake in place and taking it away again leaves the refusal.
    {
        sys::RecordingSystem rec;
        sys::ScopedSystem in_place(rec);
        EXPECT_EQ(sys::run_command("reboot"), 0);
    }
    EXPECT_EQ(sys::use_system(nullptr), sys::use_system(nullptr));
    EXPECT_DEATH(sys::run_command("reboot"), "REFUSED command: \"reboot\"");
    const timespec a = sys::monotonic();
    sys::sleep_ms(5);
    EXPECT_GT(sys::seconds_between(a, sys::monotonic()), 0.004);
    EXPECT_GT(sys::wall_clock(), 1700000000);
}

TEST(SysSeam, RecordingBackEndRecordsAnswersAndKeepsAFakeClock) {
    sys::RecordingSystem rec;
    rec.wall = 1000;
    rec.default_status = 5;
    rec.default_output = "dflt";
    rec.answer("pidof").status = 1;
    rec.answer("uci get").output = "value\n";
    {
        sys::ScopedSystem in_place(rec);
        EXPECT_EQ(sys::run_command("pidof linkhub"), 1);
        EXPECT_EQ(sys::run_command("reboot"), 5);
        int status = -7;
        EXPECT_EQ(sys::read_command("uci get a.b.c", 3, &status), "val");
        EXPECT_EQ(status, rec.default_status);  // an answer added after the default keeps it
        EXPECT_EQ(sys::read_command("other", 100, nullptr), "dflt");
        const timespec t0 = sys::monotonic();
        sys::sleep_ms(1500);
        EXPECT_DOUBLE_EQ(sys::seconds_between(t0, sys::monotonic()), 1.5);
        EXPECT_EQ(sys::wall_clock(), 1001);
        rec.advance_ms(500);
        EXPECT_EQ(sys::wall_clock(), 1002);
        EXPECT_DOUBLE_EQ(sys::seconds_between(t0, sys::monotonic()), 2.0);
    }
    EXPECT_EQ(rec.commands, (std::vector<std::string>{"pidof linkhub", "reboot", "uci get a.b.c", "other"}));
    EXPECT_EQ(rec.slept_ms, 1500u);
    // Out of scope the default is back: nothing more is recorded.
    EXPECT_DEATH(sys::run_command("true"), "REFUSED command");
    EXPECT_EQ(rec.commands.size(), 4u);
}

TEST(SysSeam, PathsAreRedirectedAndRestored) {
    sys::set_path(sys::Path::sourcetable, "/tmp/x/table");
    EXPECT_STREQ(sys::path(sys::Path::sourcetable), "/tmp/x/table");
    sys::set_path(sys::Path::sourcetable, nullptr);
    EXPECT_DEATH(sys::path(sys::Path::sourcetable), "REFUSED device path");
}

// What a program's main() does: the real back-end and the device paths.
// In a child of its own, so the rest of this binary keeps the refusal.
TEST(SysSeamDeathTest, AProgramInstallsTheRealBackEnd) {
    EXPECT_EXIT(
        {
            sys::use_real_system();
            const bool ok = sys::run_command("exit 4") == 4 &&
                            std::string(sys::path(sys::Path::sourcetable)) == "/tmp/sourcetable.dat" &&
                            sys::use_system(nullptr) == &sys::real_system();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
