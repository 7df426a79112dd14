// Shared set-up of the command layer's unit tests: the shared records at
// their start-up state, a process-local send segment, and the system seam's
// recording back-end (shell commands are recorded, never run; the clocks
// move only when a test moves them).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "links/tests/send_capture.h"
#include "module_jobs.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace cmdtest {

// The system seam's recording back-end, in place while a CommandTest runs,
// and short names for what the tests set and read in it.
inline sys::RecordingSystem g_sys;
inline std::vector<std::string>& g_commands = g_sys.commands;
inline std::string& g_read_output = g_sys.default_output;   // what a read command prints
inline int& g_run_status = g_sys.default_status;            // exit status of every command
inline int& g_pidof_status = g_sys.answer("pidof").status;  // exit status of "pidof ..."
inline time_t& g_now = g_sys.wall;

// A UTC calendar time as time_t (the tests run with TZ=UTC).
inline time_t utc(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// "#" + body + "*" + XOR of body + CR LF.
inline std::string reply(const std::string& body, const char* prefix = "#") {
    unsigned x = 0;
    for (unsigned char c : body) x ^= c;
    char cs[8];
    std::snprintf(cs, sizeof cs, "*%02X\r\n", x);
    return prefix + body + cs;
}

// Feeds bytes as the board's output, then waits for the jobs the lines
// handed to the job worker (power-off, Wi-Fi apply), so a test sees all
// their effects.
inline void feed(const std::string& bytes) {
    Process_UserCommand(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    module_jobs_wait_idle();
}

// Byte ranges of the record that differ between two images.
inline std::vector<std::pair<size_t, size_t>> changed_ranges(const SysInfoConfig& a, const SysInfoConfig& b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i < sizeof a; ++i) {
        if (pa[i] == pb[i]) continue;
        size_t j = i;
        while (j < sizeof a && pa[j] != pb[j]) ++j;
        out.push_back({i, j});
        i = j;
    }
    return out;
}

// Sets a text field as the command layer does: the text, zeros after it.
inline void set_text(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}
#define SET_TEXT(f, t) ::cmdtest::set_text(f, sizeof f, t)

using RecordChange = void (*)(SysInfoConfig&);

// The caster's source table goes to a file of this test process, never to
// the device path.
inline const char* test_sourcetable_path() {
    static const std::string path = ::testing::TempDir() + "cmd_sourcetable_" + std::to_string(::getpid()) + ".dat";
    return path.c_str();
}

// The SD card folder: one that does not exist, so the recorder's writes
// fail as on a device without a card (and never reach this machine's).
inline const char* test_absent_card_path() {
    static const std::string path = ::testing::TempDir() + "cmd_no_card_" + std::to_string(::getpid()) + "/sdcard";
    return path.c_str();
}

class CommandTest : public ::testing::Test {
protected:
    SendCapture board;  // what the board receives
    sys::ScopedSystem in_place{g_sys};

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        state_reset_for_tests();
        InitCommandBuf();
        g_commands.clear();
        g_read_output.clear();
        g_run_status = 0;
        g_pidof_status = 1;
        g_now = utc(2026, 6, 1, 12, 0, 0);
        g_sys.wall_nsec = 0;
        g_sys.mono = timespec{1000, 0};
        g_sys.slept_ms = 0;
        sys::set_path(sys::Path::sourcetable, test_sourcetable_path());
        sys::set_path(sys::Path::sdcard, test_absent_card_path());
    }

    void TearDown() override {
        std::remove(test_sourcetable_path());
        sys::set_path(sys::Path::sourcetable, nullptr);
        sys::set_path(sys::Path::sdcard, nullptr);
    }

    std::string sent() { return board.drain_all(); }

    // From a fresh state (plus `before`), feeds line and expects the record
    // to equal the state before with exactly the changes of `expect`.
    void ExpectOnlyChanges(const char* name, const std::string& line, RecordChange before, RecordChange expect) {
        SetUp();
        if (before) before(SysInfoConfig_current);
        SysInfoConfig want = SysInfoConfig_current;
        expect(want);
        feed(line);
        auto diff = changed_ranges(want, SysInfoConfig_current);
        EXPECT_TRUE(diff.empty()) << name << ": first differing byte at offset " << (diff.empty() ? 0 : diff[0].first);
    }
};

}  // namespace cmdtest
