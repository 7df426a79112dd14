#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../../links/tests/send_capture.h"
#include "core/config_file.h"
#include "state/state.h"

namespace {

// Splits what was sent into messages at their trailing zero bytes.
std::vector<std::string> messages(const std::string& sent) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\0') {
            out.push_back(sent.substr(start, i - start));
            start = i + 1;
        }
    }
    EXPECT_EQ(start, sent.size()) << "a request without its zero byte";
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::vector<std::string> kLoadRequests = {
    "GET,ALL\r\n",          "GET,MODE\r\n",        "GET,DATALINK\r\n", "GET,SOCKET1\r\n",
    "GET,SOCKET2\r\n",      "GET,SOCKET3\r\n",     "GET,SOCKET4\r\n",  "GET,SOCKET5\r\n",
    "GET,SERIAL\r\n",       "GET,NTRIPCASTER\r\n", "GET,PID\r\n",      "GET,NETWORK.CONNECTTYPE\r\n",
    "GET,GNSS.TIMEZONE\r\n"};

std::vector<std::string> repeat_requests() {
    std::vector<std::string> r(kLoadRequests.begin(), kLoadRequests.end() - 2);
    r.push_back("#car,,get,network.connecttype\r\n");
    r.push_back("#car,,get,gnss.timezone\r\n");
    return r;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cfgtestXXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/config.ini";
        state_reset_for_tests();
        reset_config_file_state();
    }
    void TearDown() override {
        std::remove(path.c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
    void write_config(const SysInfoConfig& rec, size_t len = sizeof(SysInfoConfig)) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(&rec), static_cast<std::streamsize>(len));
    }
    std::string dir, path;
    SendCapture cap;
};

TEST_F(ConfigFile, FirstStartWritesZeroFileAndRequestsEveryGroup) {
    ProcessConfigFile(path.c_str());
    EXPECT_EQ(read_file(path), std::string(4956, '\0'));
    EXPECT_EQ(messages(cap.drain()), kLoadRequests);
    // All but the sockets answer: from the next turn on only the sockets are
    // asked for again, then not before the pacing counter passes 10.
    SysInfoConfig_current.InitFlag = 0xFB;
    std::vector<std::string> sockets(kLoadRequests.begin() + 3, kLoadRequests.begin() + 8);
    ProcessConfigFile(path.c_str());
    EXPECT_EQ(messages(cap.drain()), sockets);
    for (int turn = 3; turn <= 11; ++turn) ProcessConfigFile(path.c_str());
    EXPECT_EQ(cap.drain(), "");
    ProcessConfigFile(path.c_str());
    EXPECT_EQ(messages(cap.drain()), sockets);
    SysInfoConfig_current.InitFlag = 0xFF;
    for (int turn = 0; turn < 30; ++turn) ProcessConfigFile(path.c_str());
    EXPECT_EQ(cap.drain(), "");
}

TEST_F(ConfigFile, LoadedFileRequestsAllGroupsUntilAnswered) {
    SysInfoConfig rec{};
    std::strcpy(rec.SERIAL, "SN123456");
    rec.InitFlag = 255;
    rec.InitCompleteFlag = 255;
    rec.AimStreamOn = rec.StakeoutStreamOn = rec.VisionStreamOn = 1;
    write_config(rec);
    ProcessConfigFile(path.c_str());
    EXPECT_STREQ(SysInfoConfig_current.SERIAL, "SN123456");
    EXPECT_EQ(SysInfoConfig_current.InitFlag, 0u);
    EXPECT_EQ(SysInfoConfig_current.InitCompleteFlag, 255u);
    EXPECT_EQ(SysInfoConfig_current.AimStreamOn + SysInfoConfig_current.StakeoutStreamOn +
                  SysInfoConfig_current.VisionStreamOn,
              0);
    EXPECT_EQ(messages(cap.drain()), repeat_requests());
    // Which turns ask again: the pacing counter counts 1..11, asks at 1 and
    // when it passes 10 (then restarts at 0, so 1 follows at once).
    std::vector<int> asked;
    for (int turn = 2; turn <= 25; ++turn) {
        ProcessConfigFile(path.c_str());
        if (!cap.drain().empty()) asked.push_back(turn);
    }
    EXPECT_EQ(asked, (std::vector<int>{11, 12, 22, 23}));
    SysInfoConfig_current.InitFlag = 255;
    for (int turn = 0; turn < 30; ++turn) ProcessConfigFile(path.c_str());
    EXPECT_EQ(cap.drain(), "");
}

TEST_F(ConfigFile, ChangeSavedOnEleventhTurnThatSeesIt) {
    SysInfoConfig_current.InitFlag = SysInfoConfig_current.InitCompleteFlag = 0;
    ProcessConfigFile(path.c_str());
    cap.drain();
    SysInfoConfig_current.InitFlag = SysInfoConfig_current.InitCompleteFlag = 255;
    // InitFlag/InitCompleteFlag changed too: that is a difference already.
    std::strcpy(SysInfoConfig_current.PID, "P1");
    for (int turn = 1; turn <= 10; ++turn) {
        ProcessConfigFile(path.c_str());
        EXPECT_TRUE(config_file_counting()) << turn;  // the loop keeps its busy pace meanwhile
    }
    EXPECT_EQ(read_file(path), std::string(4956, '\0'));
    ProcessConfigFile(path.c_str());
    std::string img = read_file(path);
    ASSERT_EQ(img.size(), 4956u);
    EXPECT_EQ(img.substr(4176, 3), std::string("P1\0", 3));
    EXPECT_EQ(std::memcmp(&SysInfoConfig_file, &SysInfoConfig_current, 4956), 0);
    EXPECT_FALSE(config_file_counting());  // saved: the loop may sleep long
}

TEST_F(ConfigFile, ShortFileLoadsItsLength) {
    SysInfoConfig rec{};
    std::strcpy(rec.APP_VER, "FW 1.2");
    std::strcpy(rec.NtripHost, "not loaded");
    write_config(rec, 100);
    ProcessConfigFile(path.c_str());
    EXPECT_STREQ(SysInfoConfig_current.APP_VER, "FW 1.2");
    EXPECT_EQ(SysInfoConfig_current.NtripHost[0], '\0');
}

TEST_F(ConfigFile, MissingFileWithFlagsSetIsTriedAgain) {
    SysInfoConfig_current.InitFlag = 0x01;  // an answer came before the first turn
    ProcessConfigFile(path.c_str());
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    cap.drain();
    SysInfoConfig rec{};
    std::strcpy(rec.SERIAL, "LATE");
    write_config(rec);
    ProcessConfigFile(path.c_str());
    EXPECT_STREQ(SysInfoConfig_current.SERIAL, "LATE");
}

// No file at start and an answer before the first turn: the change
// debounce writes the file before any load. A change in the turn between
// that save and the next turn's load stays (the load used to put the saved
// image back over it), and is saved in its turn.
TEST_F(ConfigFile, OwnSaveBeforeTheLoadKeepsLaterChanges) {
    struct Case {
        const char* name;
        bool replaced;  // someone else wrote the file between the save and the load
    };
    for (const Case& c : {Case{"own save", false}, Case{"file replaced", true}}) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        state_reset_for_tests();
        reset_config_file_state();
        std::strcpy(SysInfoConfig_current.SERIAL, "SN1");
        SysInfoConfig_current.InitFlag = 0x08;
        for (int turn = 1; turn <= 11; ++turn) ProcessConfigFile(path.c_str());
        ASSERT_EQ(read_file(path).substr(32, 4), std::string("SN1\0", 4));
        EXPECT_EQ(SysInfoConfig_current.InitCompleteFlag, 0u) << "not loaded yet";
        cap.drain();

        // the next turn: an answer and a camera switch, then the load
        std::strcpy(SysInfoConfig_current.PID, "MARK7");
        SysInfoConfig_current.VisionStreamOn = 1;
        if (c.replaced) {
            SysInfoConfig rec{};
            std::strcpy(rec.SERIAL, "OTHER");
            rec.VisionStreamOn = 1;
            write_config(rec);
        }
        ProcessConfigFile(path.c_str());
        EXPECT_EQ(SysInfoConfig_current.InitFlag, 0u);
        EXPECT_EQ(SysInfoConfig_current.InitCompleteFlag, 255u);
        EXPECT_EQ(messages(cap.drain()), repeat_requests());
        if (c.replaced) {  // as any load: the file's record, switches off
            EXPECT_STREQ(SysInfoConfig_current.SERIAL, "OTHER");
            EXPECT_STREQ(SysInfoConfig_current.PID, "");
            EXPECT_EQ(SysInfoConfig_current.VisionStreamOn, 0);
            continue;
        }
        EXPECT_STREQ(SysInfoConfig_current.SERIAL, "SN1");
        EXPECT_STREQ(SysInfoConfig_current.PID, "MARK7");
        EXPECT_EQ(SysInfoConfig_current.VisionStreamOn, 1);
        for (int turn = 1; turn <= 11; ++turn) ProcessConfigFile(path.c_str());
        EXPECT_EQ(read_file(path).substr(4176, 6), std::string("MARK7\0", 6));
        // later loads are loads again: a restart reads the file back
        reset_config_file_state();
        std::strcpy(SysInfoConfig_current.PID, "LIVE");
        ProcessConfigFile(path.c_str());
        EXPECT_STREQ(SysInfoConfig_current.PID, "MARK7");
    }
}

TEST_F(ConfigFile, FailedSaveIsRetried) {
    std::string sub = dir + "/sub/config.ini";  // folder missing: every write fails
    ProcessConfigFile(sub.c_str());
    cap.drain();
    std::strcpy(SysInfoConfig_current.SERIAL, "SN9");
    for (int turn = 0; turn < 11; ++turn) ProcessConfigFile(sub.c_str());
    EXPECT_EQ(SysInfoConfig_file.SERIAL[0], '\0') << "file copy changed although the write failed";
    mkdir((dir + "/sub").c_str(), 0777);
    for (int turn = 0; turn < 11; ++turn) ProcessConfigFile(sub.c_str());
    EXPECT_EQ(read_file(sub).substr(32, 4), std::string("SN9\0", 4));
    std::remove(sub.c_str());
}

}  // namespace
