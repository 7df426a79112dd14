// Receiver-log lines: correction and raw rings, binary frames, file names
// and the recording files.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "command_fixture.h"
#include "emmc_recording.h"
#include "line_assembler.h"

using namespace cmdtest;

namespace {

std::string ring(const uint8_t* data, uint32_t pos) { return std::string(reinterpret_cast<const char*>(data), pos); }

// "#EMMC,HEX_R,<name>,<count>,<data>*<xor>\r\n"
std::string hex_frame(const std::string& name, const std::string& data, int xor_delta = 0, int count_delta = 0) {
    unsigned x = 0;
    for (unsigned char c : data) x ^= c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", (x + static_cast<unsigned>(xor_delta)) & 0xFF);
    return "#EMMC,HEX_R," + name + "," + std::to_string(static_cast<int>(data.size()) + count_delta) + "," + data +
           tail;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char kGga[] = "$GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

}  // namespace

class Emmc : public CommandTest {
protected:
    std::string root;

    void SetUp() override {
        CommandTest::SetUp();
        // the product records under the card folder, absent here: those
        // attempts fail (and remount through the recorder); the tests then
        // write the same ring under a private folder
        remove_root();  // SetUp again inside a table of cases: a fresh folder
        char tmpl[] = "/tmp/cmd_emmc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        remove_root();
        CommandTest::TearDown();
    }
    void remove_root() {
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
        root.clear();
    }
    std::string day_file(const char* name, const char* ext) { return root + "/20260601/" + name + ext; }
};

TEST_F(Emmc, CorrectionLinesFillTheCorrectionRingOnly) {
    struct Case {
        const char* line;
        std::string bytes;
    } cases[] = {
        {"#EMMC,D,,0A0B*XY\r\n", std::string("\x0a\x0b")},
        {"#emmc,d,,0a0b0C0DXYZ\r\n", std::string("\x0a\x0b\x0c\x0d")},  // ends at CR: 3 characters not data
        {"#EMMC,D,,1\r\n", ""},                                         // fewer characters than the tail
        {"#EMMC,D,,ABC*", std::string("\xab")},                         // odd count: last digit dropped
    };
    for (const Case& c : cases) {
        Emmc::SetUp();
        feed(c.line);
        EXPECT_EQ(ring(EMMCParser.d, EMMCParser.d_pos), c.bytes) << c.line;
        EXPECT_EQ(EMMCParser.r_pos, 0u);
        EXPECT_TRUE(g_commands.empty()) << c.line;
    }
}

TEST_F(Emmc, RawHexLineIsRecordedAndAnUnwritableCardIsRemountedThreeTimes) {
    feed("#EMMC,R,rec01,48656C6C6F*00\r\n");
    EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, "rec01");
    EXPECT_EQ(ring(EMMCParser.r, EMMCParser.r_pos), "Hello");
    EXPECT_EQ(g_commands, std::vector<std::string>(3, "mount -o remount,rw /dev/mmcblk0p1 /media/sdcard"));

    feed("#EMMC,R,,2C576F726C64*00\r\n");  // empty name: same file
    SaveRecordingUnder(root.c_str());      // the card is back: everything catches up
    EXPECT_EQ(read_file(day_file("rec01", ".MET")), "Hello,World");

    std::strcpy(SysInfoConfig_current.SERIAL, "AB12345144X");
    feed("#EMMC,R,rec02,21*00\r\n");
    SaveRecordingUnder(root.c_str());
    EXPECT_EQ(read_file(day_file("rec02", ".dat")), "!");
    EXPECT_EQ(read_file(day_file("rec01", ".MET")), "Hello,World");
}

TEST_F(Emmc, DayFolderFollowsTheClockPast2038) {
    struct Case {
        time_t now;
        const char* name;
        const char* file;
    } cases[] = {
        {utc(2038, 1, 19, 3, 14, 7), "last", "/20380119/last.MET"},
        {utc(2038, 1, 19, 3, 14, 8), "first", "/20380119/first.MET"},  // first second past 32-bit time
        {utc(2040, 2, 29, 12, 0, 0), "leap", "/20400229/leap.MET"},
    };
    for (const Case& c : cases) {
        g_now = c.now;
        feed(std::string("#EMMC,R,") + c.name + ",41*00\r\n");
        SaveRecordingUnder(root.c_str());
        EXPECT_EQ(read_file(root + c.file), "A") << c.file;
    }
}

TEST_F(Emmc, RawLineNamesThatLeaveTheDayFolderAreRefused) {
    std::strcpy(SysInfoConfig_current.EmmcFileName, "keep");
    for (const char* line : {"#EMMC,R,../up,41*00\r\n", "#EMMC,R,a/b,41*00\r\n", "#EMMC,R,.hidden,41*00\r\n",
                             "#EMMC,R,no-data-comma*00\r\n"}) {
        feed(line);
        EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, "keep") << line;
        EXPECT_EQ(EMMCParser.r_pos, 0u) << line;
    }
    std::string long_name(49, 'n');
    feed("#EMMC,R," + long_name + ",41*00\r\n");
    EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, "keep");
    feed("#EMMC,R," + std::string(48, 'n') + ",41*00\r\n");
    EXPECT_EQ(std::string(SysInfoConfig_current.EmmcFileName), std::string(48, 'n'));
}

TEST_F(Emmc, BinaryFramesCollectAcrossLineEndsInTheirData) {
    const std::string data("\x01\r\n*\x00$GPGGA\n\r**\xff", 15);
    const std::string frame = hex_frame("B-1+c_2", data);
    // byte by byte, so every CR, LF and '*' in the data is seen on its own
    for (char c : frame) feed(std::string(1, c));
    feed(kGga);
    EXPECT_EQ(ring(EMMCParser.r, EMMCParser.r_pos), data);
    EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, "B-1+c_2");
    EXPECT_STREQ(NMEAParser.last_gga, kGga);

    SaveRecordingUnder(root.c_str());
    EXPECT_EQ(read_file(day_file("B-1+c_2", ".MET")), data);
}

TEST_F(Emmc, BrokenFramesEndAndTheNextLineIsHandled) {
    struct Case {
        const char* name;
        std::string frame;
        const char* file_name_after;
    } cases[] = {
        {"wrong checksum", hex_frame("AB12", "da\r\nta", 1), "AB12"},
        {"count too small", hex_frame("AB12", "da\r\nta", 0, -3), "prev"},
        {"count too large", hex_frame("AB12", "data", 0, 2) + "xx", "prev"},  // exactly the count is taken
        {"empty name", hex_frame("", "data"), "prev"},
        {"name too long", hex_frame(std::string(49, 'A'), "data"), "prev"},
        {"count not digits", "#EMMC,HEX_R,AB,1x,data*00\r\n", "prev"},
        {"other #EMMC line", "#EMMC,XYZ,abc\r\n", "prev"},
        {"other checksummed line", "#EMMC,XYZ,abc*12\r\n", "prev"},
    };
    for (const Case& c : cases) {
        Emmc::SetUp();
        std::strcpy(SysInfoConfig_current.EmmcFileName, "prev");
        feed(c.frame);
        feed(kGga);
        EXPECT_EQ(EMMCParser.r_pos, 0u) << c.name;
        EXPECT_STREQ(NMEAParser.last_gga, kGga) << c.name;
        EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, c.file_name_after) << c.name;
        EXPECT_EQ(UserCommand.state, kIdle) << c.name;
    }
}

TEST_F(Emmc, DamagedFrameLosesOnlyItselfAndTheLinesAfterItAreHandled) {
    const std::string intact_data("in\r\n*tact\x00\xff", 11);
    struct Case {
        const char* name;
        std::string damaged;
    } cases[] = {
        {"one byte short", hex_frame("AB12", "data!", 0, 1)},
        {"one byte long", hex_frame("AB12", "data!", 0, -1)},
        {"announces far more", hex_frame("AB12", "data", 0, 56)},
        {"ends without CR LF", "#EMMC,HEX_R,AB12,4,data*00"},
        // the first takes all of the second and part of the intact one; the
        // second, looked at again, is damaged too and takes two bytes more
        {"two damaged in a row", hex_frame("AB12", "data", 0, 56) + hex_frame("AB12", "da\r\nta", 0, 2)},
    };
    const std::string after = hex_frame("CD34", intact_data) + reply("SET,MODE,BASE") + kGga;
    for (const Case& c : cases) {
        const std::string stream = c.damaged + after;
        for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
            CommandTest::SetUp();  // fresh record and assembler
            for (size_t i = 0; i < stream.size(); i += piece) feed(stream.substr(i, piece));
            const std::string where = std::string(c.name) + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(ring(EMMCParser.r, EMMCParser.r_pos), intact_data) << where;
            EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, "CD34") << where;
            EXPECT_EQ(SysInfoConfig_current.WorkMode, 2) << where;
            EXPECT_STREQ(NMEAParser.last_gga, kGga) << where;
            EXPECT_EQ(UserCommand.state, kIdle) << where;
        }
    }
}

TEST_F(Emmc, FrameNameFilterAndResults) {
    struct Case {
        std::string name;
        const char* stored;
    } cases[] = {
        {"ABCG12", "ABC12"},  // 'G' is not kept
        {"xyz", "unknown"},   // nothing kept
        {"abc", "abc"},
    };
    for (const Case& c : cases) {
        Emmc::SetUp();
        std::string f = hex_frame(c.name, "zz");
        EXPECT_EQ(ProcessEMMC_HEX_Command(f.data(), static_cast<uint32_t>(f.size())), kEmmcFrameStored) << c.name;
        EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, c.stored) << c.name;
    }
    std::strcpy(SysInfoConfig_current.EmmcFileName, "ABC");
    std::string f = hex_frame("abc", "zz");
    ProcessEMMC_HEX_Command(f.data(), static_cast<uint32_t>(f.size()));
    EXPECT_STREQ(SysInfoConfig_current.EmmcFileName, "ABC");  // same name in another case: unchanged

    EXPECT_EQ(ProcessEMMC_HEX_Command("#EMMC,HE", 8), kEmmcFrameBroken);
    std::string bad = hex_frame("AB", "zz", 1);
    EXPECT_EQ(ProcessEMMC_HEX_Command(bad.data(), static_cast<uint32_t>(bad.size())), kEmmcChecksumError);
}

TEST_F(Emmc, ShortWriteKeepsTheUnwrittenBytesForTheNextAttempt) {
    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
    std::strcpy(SysInfoConfig_current.EmmcFileName, "short");
    // the data arrives as two frames
    feed(hex_frame("5", data.substr(0, 150)));
    feed(hex_frame("5", data.substr(150)));
    ASSERT_EQ(EMMCParser.r_pos, 300u);

    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit lim{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    lim.rlim_cur = 100;
    lim.rlim_max = saved.rlim_max;
    setrlimit(RLIMIT_FSIZE, &lim);
    SaveRecordingUnder(root.c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(read_file(day_file("5", ".MET")).size(), 100u);
    // the page is told why
    EXPECT_EQ(std::string(RecordingStatus.error),
              "write to " + day_file("5", ".MET") + " stopped after 100 of 300 bytes: File too large");
    SaveRecordingUnder(root.c_str());
    EXPECT_EQ(read_file(day_file("5", ".MET")), data);
    EXPECT_STREQ(RecordingStatus.error, "");
    EXPECT_EQ(RecordingStatus.file_size, 300u);
}

TEST_F(Emmc, RecordingStatusFollowsTheFileItsGrowthAndTheCard) {
    std::strcpy(SysInfoConfig_current.EmmcFileName, "grow");
    // 1000 bytes a second for 15 s, in bursts of 500
    for (int s = 0; s < 15; ++s) {
        for (int k = 0; k < 2; ++k) {
            feed(hex_frame("A0", std::string(500, static_cast<char>('a' + s))));
            SaveRecordingUnder(root.c_str());
            g_sys.advance_ms(500);
        }
    }
    const RecordingStatus_t& r = RecordingStatus;
    const int64_t now = link_counters_now_ms();
    EXPECT_EQ(std::string(r.file), day_file("A0", ".MET"));
    EXPECT_EQ(r.file_size, 15000u);
    EXPECT_EQ(r.written_total, 15000u);
    EXPECT_EQ(now - r.data_ms, 500);
    EXPECT_DOUBLE_EQ(recording_growth_per_sec(now), 1000.0);
    EXPECT_TRUE(r.free_known);
    EXPECT_GT(r.free_bytes, 0u);
    // the board stops: the growth falls to 0 within the window
    g_sys.advance_ms(5000);
    EXPECT_DOUBLE_EQ(recording_growth_per_sec(link_counters_now_ms()), 500.0);
    g_sys.advance_ms(6000);
    EXPECT_DOUBLE_EQ(recording_growth_per_sec(link_counters_now_ms()), 0.0);
}

TEST_F(Emmc, OverrunRingRecordsItsNewestBytesAndTheNextLinesFollow) {
    // the card takes nothing while the data arrives; when it is back, what
    // the ring still holds (its newest bytes, at most the ring's size) is
    // written, and the lines after it are appended in order
    for (size_t total : {size_t{20480}, size_t{30000}}) {
        Emmc::SetUp();
        std::strcpy(SysInfoConfig_current.EmmcFileName, "full");
        std::string data;
        for (size_t i = 0; i < total; ++i) data += static_cast<char>(i * 7 + i / 251);
        for (size_t i = 0; i < total; i += 1000) feed(hex_frame("F", data.substr(i, 1000)));
        // the failed attempts said why
        EXPECT_EQ(std::string(RecordingStatus.error),
                  std::string("cannot open ") + sys::path(sys::Path::sdcard) + "/20260601/F.MET");
        if (total > kEmmcRingSize) {
            EXPECT_TRUE(RecordingStatus.losing);
            EXPECT_EQ(std::string(RecordingStatus.loss).rfind("recording stalled, raw data lost: ", 0), 0u);
        } else {
            EXPECT_STREQ(RecordingStatus.loss, "");
        }
        SaveRecordingUnder(root.c_str());
        const std::string kept = data.substr(total - std::min<size_t>(total, kEmmcRingSize));
        EXPECT_EQ(read_file(day_file("F", ".MET")), kept) << total;
        EXPECT_FALSE(RecordingStatus.losing);
        if (total > kEmmcRingSize) {
            EXPECT_EQ(std::string(RecordingStatus.loss).rfind("recording resumed, 9520 bytes were not recorded", 0), 0u)
                << RecordingStatus.loss;
        }

        feed(hex_frame("F", "next"));
        SaveRecordingUnder(root.c_str());
        EXPECT_EQ(read_file(day_file("F", ".MET")), kept + "next") << total;
    }
}

TEST_F(Emmc, OneInputOfManyRawLinesReachesEachFileWholeAndInOrder) {
    // The lines of one board input are written together per file: a line
    // for another file sends the earlier ones to theirs first, and an input
    // holding more than the ring loses nothing.
    sys::set_path(sys::Path::sdcard, root.c_str());
    std::string big;
    for (int i = 0; i < 30000; ++i) big += static_cast<char>(i * 13 + i / 97);
    std::string input = hex_frame("A", "a1") + "#EMMC,R,A,6132*00\r\n" + hex_frame("B", "b1") + kGga +
                        "#EMMC,R,A,6133*00\r\n";
    for (size_t i = 0; i < big.size(); i += 1000) input += hex_frame("C0DE", big.substr(i, 1000));
    input += hex_frame("B", "b2");
    feed(input);
    EXPECT_EQ(read_file(day_file("A", ".MET")), "a1a2a3");
    EXPECT_EQ(read_file(day_file("B", ".MET")), "b1b2");
    const std::string got = read_file(day_file("C0DE", ".MET"));
    EXPECT_TRUE(got == big) << got.size() << " bytes of " << big.size();
    EXPECT_FALSE(RecordingStatus.losing);
    EXPECT_STREQ(RecordingStatus.error, "");
    EXPECT_TRUE(g_commands.empty());

    // the next input appends after them
    feed(hex_frame("C0DE", "end") + "#EMMC,R,B,6233*00\r\n");
    EXPECT_TRUE(read_file(day_file("C0DE", ".MET")) == big + "end");
    EXPECT_EQ(read_file(day_file("B", ".MET")), "b1b2b3");
}

namespace {

// The descriptors of this process that name path: "path" while the file
// is there, "path (deleted)" after it was removed.
std::vector<std::string> open_as(const std::string& path) {
    std::vector<std::string> out;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::string(target).rfind(path, 0) == 0) out.push_back(target);
    }
    return out;
}

}  // namespace

TEST_F(Emmc, TheRecordingFileStaysOpenOnlyWhileItTakesDataAndIsStillThere) {
    sys::set_path(sys::Path::sdcard, root.c_str());
    const std::string a = day_file("A", ".MET");
    feed("#EMMC,R,A,6131*00\r\n");
    feed("#EMMC,R,A,6132*00\r\n");
    EXPECT_EQ(read_file(a), "a1a2");
    EXPECT_EQ(open_as(a), std::vector<std::string>{a});  // one descriptor, kept between inputs

    // Deleted while open: the next data starts the file again, nothing goes
    // on into the removed one.
    ASSERT_EQ(unlink(a.c_str()), 0);
    feed("#EMMC,R,A,6133*00\r\n");
    EXPECT_EQ(read_file(a), "a3");
    EXPECT_EQ(open_as(a), std::vector<std::string>{a});

    // A turn without board input closes it once nothing came for 200 ms.
    Process_UserCommand_Data(nullptr, USARTINFO_OUT_COMMAND, 20448);
    EXPECT_EQ(open_as(a).size(), 1u);
    g_sys.mono.tv_nsec += 200 * 1000000;
    Process_UserCommand_Data(nullptr, USARTINFO_OUT_COMMAND, 20448);
    EXPECT_TRUE(open_as(a).empty());
    feed("#EMMC,R,A,6134*00\r\n");
    EXPECT_EQ(read_file(a), "a3a4");

    // A second after it was opened it is opened again: a file renamed away
    // meanwhile keeps what it had, the name takes the new data.
    ASSERT_EQ(rename(a.c_str(), (a + ".old").c_str()), 0);
    g_sys.mono.tv_sec += 1;
    feed("#EMMC,R,A,6135*00\r\n");
    EXPECT_EQ(read_file(a + ".old"), "a3a4");
    EXPECT_EQ(read_file(a), "a5");
    EXPECT_EQ(RecordingStatus.file_size, 2u);

    // Another file closes this one.
    feed("#EMMC,R,B,6231*00\r\n");
    EXPECT_TRUE(open_as(a).empty());
    EXPECT_EQ(read_file(day_file("B", ".MET")), "b1");
    EXPECT_TRUE(g_commands.empty());
}
