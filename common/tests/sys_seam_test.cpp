// The system seam: the real back-end's exit statuses and output limit, and
// the recording back-end that tests put in its place.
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
    for (const Case& c : cases) {
        EXPECT_EQ(sys::run_command(std::string(c.cmd) + " >/dev/null"), c.status) << c.cmd;
        int status = 99;
        EXPECT_EQ(sys::read_command(c.cmd, 5, &status), c.out) << c.cmd;
        EXPECT_EQ(status, c.status) << c.cmd;
    }
    timespec a = sys::monotonic();
    sys::sleep_ms(20);
    EXPECT_GE(sys::seconds_between(a, sys::monotonic()), 0.019);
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
    // Out of scope the real back-end is back: nothing more is recorded.
    EXPECT_EQ(sys::run_command("true"), 0);
    EXPECT_EQ(rec.commands.size(), 4u);
}

TEST(SysSeam, PathsAreRedirectedAndRestored) {
    const std::string device = sys::path(sys::Path::sourcetable);
    EXPECT_EQ(device, "/tmp/sourcetable.dat");
    sys::set_path(sys::Path::sourcetable, "/tmp/x/table");
    EXPECT_STREQ(sys::path(sys::Path::sourcetable), "/tmp/x/table");
    sys::set_path(sys::Path::sourcetable, nullptr);
    EXPECT_EQ(sys::path(sys::Path::sourcetable), device);
}
