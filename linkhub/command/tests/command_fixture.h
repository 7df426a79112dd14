// Shared set-up of the command layer's unit tests: a zeroed record, a
// process-local send segment, and the system seam pointed at a recorder
// (shell commands are recorded, never run; the wall clock is fixed).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "command_system.h"
#include "core/globals.h"
#include "core/net_run_info.h"
#include "links/tests/send_capture.h"
#include "nmea_data.h"

namespace cmdtest {

inline std::vector<std::string> g_commands;
inline std::string g_read_output;       // what a popen'ed command prints
inline int g_run_status = 0;            // exit status of every run command
inline int g_pidof_status = 1;          // exit status of "pidof ..."
inline time_t g_now = 0;

inline int record_run(const std::string& cmd) {
    g_commands.push_back(cmd);
    if (cmd.rfind("pidof", 0) == 0) return g_pidof_status;
    return g_run_status;
}
inline std::string record_read(const std::string& cmd, size_t, int* status) {
    g_commands.push_back(cmd);
    if (status) *status = 0;
    return g_read_output;
}
inline time_t fixed_now() { return g_now; }
inline void no_pause(unsigned) {}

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

inline void feed(const std::string& bytes) {
    Process_UserCommand(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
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
    static const std::string path =
        ::testing::TempDir() + "cmd_sourcetable_" + std::to_string(::getpid()) + ".dat";
    return path.c_str();
}

class CommandTest : public ::testing::Test {
protected:
    SendCapture board;   // what the board receives

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        std::memset(&SysInfoConfig_current, 0, sizeof SysInfoConfig_current);
        std::memset(&NMEADATA, 0, sizeof NMEADATA);
        std::memset(&GSOFDATA, 0, sizeof GSOFDATA);
        NET_run_info.direct_link = 0;
        NET_run_info.voice_hold = 0;
        NET_run_info.sourcetable_request = 0;
        InitCommandBuf();
        g_commands.clear();
        g_read_output.clear();
        g_run_status = 0;
        g_pidof_status = 1;
        g_now = utc(2026, 6, 1, 12, 0, 0);
        command_sys::run = record_run;
        command_sys::read = record_read;
        command_sys::now = fixed_now;
        command_sys::pause_ms = no_pause;
        command_sys::sourcetable_path = test_sourcetable_path();
    }

    void TearDown() override { std::remove(test_sourcetable_path()); }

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
