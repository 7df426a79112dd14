// The line assembler: framing, classification, resynchronisation, ring
// copies, and the checksum gate of configuration replies.
#include <string>

#include "command_fixture.h"
#include "line_assembler.h"
#include "line_dispatch.h"
#include "state/nmea_data.h"
#include "text_compare.h"

using namespace cmdtest;

namespace {

std::string ring_text(const uint8_t* data, uint32_t K, uint32_t from, uint32_t to) {
    shm::Pieces p = shm::ring_pieces(K, from, to);
    std::string s(reinterpret_cast<const char*>(data) + p.first_off, p.first_len);
    s.append(reinterpret_cast<const char*>(data), p.second_len);
    return s;
}

std::string nmea_ring() { return ring_text(NMEAParser.nmea, kNmeaRingSize, 0, NMEAParser.nmea_pos); }

const char kGga[] = "$GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

}  // namespace

TEST(TextCompare, CaseFoldByThirtyTwoAndNulEndsText) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int want;
    } cases[] = {
        {"base", "BASE", 4, 1},    {"BaSe", "base", 4, 1}, {"bas", "BASE", 4, 0},  {"abc", "xyz", 0, 1},
        {"ROVER,", "ROVER", 5, 1}, {"RO", "ROVER", 5, 0},  {"@SIC", "`SIC", 4, 1},  // '@' and '`' differ by 32
        {"A", "B", 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareString_Aa(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b;
}

TEST(TextCompare, HexPairs) {
    EXPECT_EQ(char2HEX('0', 'A'), 0x0A);
    EXPECT_EQ(char2HEX('f', 'f'), 0xFF);
    EXPECT_EQ(char2HEX('7', 'c'), 0x7C);
    EXPECT_EQ(char2HEX('G', '0'), 0x00);  // no validation: 'G' counts as 16
}

TEST(LinePrefix, ClassificationTable) {
    struct Case {
        const char* first4;
        LineState kind;
    } cases[] = {
        {"$GNG", kKindText},        {"$gpg", kKindText},        {"$BDG", kKindText},   {"#REF", kKindText},
        {"#hea", kKindText},        {"$PSI", kKindText},        {"$HMP", kKindText},   {"$INS", kKindInertial},
        {"$PKR", kKindProprietary}, {"#pkr", kKindProprietary}, {"#EMM", kKindRecord}, {"#GET", kKindReply},
        {"#set", kKindReply},       {"#LOG", kKindReply},       {"#UNL", kKindReply},  {"#INP", kKindReply},
        {"#INS", kKindReply},       {"#PPK", kKindReply},       {"@SIC", kKindSic},    {"@CAR", kKindSic},
        {"#car", kKindSic},         {"#SIC", kKindSic},         {"$ABC", kIdle},       {"#XYZ", kIdle},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyLinePrefix(c.first4), c.kind) << c.first4;
}

class Assembler : public CommandTest {};

TEST_F(Assembler, GgaSplitAcrossCallsFillsRingLastGgaAndPosition) {
    std::string gga = kGga;
    feed(gga.substr(0, 20));
    EXPECT_EQ(NMEAParser.nmea_pos, 0u);
    feed(gga.substr(20));
    EXPECT_EQ(nmea_ring(), gga);
    EXPECT_STREQ(NMEAParser.last_gga, gga.c_str());
    EXPECT_NEAR(NMEADATA.latitude, 48.1173, 1e-4);
    EXPECT_EQ(NMEADATA.satellites, 8);
}

TEST_F(Assembler, KindsGoToTheirRings) {
    feed("$GPHMPNT,1,2,3*00\r\n");
    feed("$INNAVI,1,2*00\r\n");
    feed("$INXYZ,1,2*00\r\n");  // inertial without NAVI is dropped
    feed("$PKRM,VISION,1,2*00\r\n");
    feed("$GPGSV,1,1,00*79\r\n");
    EXPECT_EQ(ring_text(NMEAParser.hmpnt, kHmpntRingSize, 0, NMEAParser.hmpnt_pos), "$GPHMPNT,1,2,3*00\r\n");
    EXPECT_EQ(ring_text(INSNAVIParser.data, kInsRingSize, 0, INSNAVIParser.pos), "$INNAVI,1,2*00\r\n");
    EXPECT_EQ(ring_text(NMEAParser.vision, kVisionRingSize, 0, NMEAParser.vision_pos), "$PKRM,VISION,1,2*00\r\n");
    EXPECT_EQ(nmea_ring(), "$GPGSV,1,1,00*79\r\n");
    EXPECT_EQ(NMEAParser.last_gga[0], '\0');
}

TEST_F(Assembler, InertialLineEndsOnlyAtCrLf) {
    feed("$INNAVI,a\nb\r\n");
    EXPECT_EQ(ring_text(INSNAVIParser.data, kInsRingSize, 0, INSNAVIParser.pos), "$INNAVI,a\nb\r\n");
}

TEST_F(Assembler, GarbageAndBadPrefixesAreSkippedAndValidLinesAfterThemKept) {
    struct Case {
        std::string stream;
    } cases[] = {
        {"$1GNGGA\r\n"},          // digit in the prefix
        {"\x01\xff garbage $$"},  // '$' after '$'
        {"#E$"},                  // line start inside a prefix
        {"$ABC,not a kind\r\n"},  // unknown prefix
        {"$GN"},                  // unfinished prefix, then a line start
    };
    for (const Case& c : cases) {
        InitCommandBuf();
        feed(c.stream);
        feed(kGga);
        EXPECT_EQ(nmea_ring(), kGga) << c.stream;
    }
}

TEST_F(Assembler, OverlongLinesAreAbandoned) {
    feed("$GPTXT," + std::string(2100, 'x'));
    EXPECT_EQ(UserCommand.state, kIdle);
    feed(kGga);
    EXPECT_EQ(nmea_ring(), kGga);

    // exactly at the limit: kept
    InitCommandBuf();
    std::string full = "$GPTXT," + std::string(kLineLimit - 9, 'y') + "\r\n";
    ASSERT_EQ(full.size(), kLineLimit);
    feed(full);
    EXPECT_EQ(nmea_ring(), full);

    // SIC lines have their own, shorter limit
    InitCommandBuf();
    feed("#SIC,,set,DEVICE.sys_mode,base" + std::string(1000, ' ') + "\r\n");
    EXPECT_EQ(SysInfoConfig_current.WorkMode, 0);
    feed("#SIC,,set,DEVICE.sys_mode,base\r\n");
    EXPECT_EQ(SysInfoConfig_current.WorkMode, 2);
}

TEST_F(Assembler, ReceiveRingWrapIsConsumedInTwoPieces) {
    uint8_t ring[64] = {};
    std::string gga = "$GPGGA,1,2*00\r\n";
    USARTINFO_OUT_COMMAND = 60;
    for (size_t i = 0; i < gga.size(); ++i) ring[(60 + i) % 64] = static_cast<uint8_t>(gga[i]);
    uint32_t w = static_cast<uint32_t>((60 + gga.size()) % 64);
    Process_UserCommand_Data(ring, w, 64);
    EXPECT_EQ(USARTINFO_OUT_COMMAND, w);
    EXPECT_EQ(nmea_ring(), gga);
    Process_UserCommand_Data(ring, w, 64);  // nothing new
    EXPECT_EQ(nmea_ring(), gga);
}

TEST_F(Assembler, ChecksumGateOfReplies) {
    std::string good = reply("SET,MODE,BASE");
    std::string bad = good;
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    EXPECT_EQ(ExecuteCMD_DEV_XOR(good.c_str()), 1);
    EXPECT_EQ(ExecuteCMD_DEV_XOR(bad.c_str()), 0);
    EXPECT_EQ(ExecuteCMD_DEV_XOR("#GET,STATE,STATIC*00\r\n"), 1);  // accepted whatever its checksum

    feed(bad);
    EXPECT_EQ(SysInfoConfig_current.WorkMode, 0);
    feed(good);
    EXPECT_EQ(SysInfoConfig_current.WorkMode, 2);

    // lower-case prefix is the same kind
    std::string lower = reply("get,MODE,ROVER");
    feed(lower);
    EXPECT_EQ(SysInfoConfig_current.WorkMode, 1);
}

TEST_F(Assembler, BoardMessagesEndDirectLinkMode) {
    struct Case {
        std::string line;
        int direct_link_after;
    } cases[] = {
        {"$PKRM,SOFT-RTK,1*00\r\n", 0}, {reply("SET,MODE,BASE"), 0},
        {"#SIC,,log,x\r\n", 0},         {"$GPGGA,1*00\r\n", 1},  // NMEA does not end it
        {"#SET,MODE,XASE*1F\r\n", 1},                            // a bad checksum does not
    };
    for (const Case& c : cases) {
        NET_run_info.direct_link = 1;
        feed(c.line);
        EXPECT_EQ(NET_run_info.direct_link.load(), c.direct_link_after) << c.line;
    }
}

TEST_F(Assembler, ShortSicLineReadsNothingPastItsEnd) {
    // a longer message leaves its text in the line buffer beyond the NUL of
    // the short line that follows; that leftover must not be run again
    feed("#SIC,,set,DEVICE.sys_mode,rover\r\n");
    ASSERT_EQ(SysInfoConfig_current.WorkMode, 1);
    SysInfoConfig_current.WorkMode = 0;
    SysInfoConfig_current.WorkModeKnown = 0;
    const SysInfoConfig before = SysInfoConfig_current;
    for (const char* shorter : {"#SIC\n", "@CAR,\n"}) {
        feed(shorter);
        EXPECT_TRUE(changed_ranges(before, SysInfoConfig_current).empty()) << shorter;
        EXPECT_EQ(UserCommand.state, kIdle) << shorter;
    }
    feed("#SIC,,set,DEVICE.sys_mode,base\r\n");  // the next message is handled
    EXPECT_EQ(SysInfoConfig_current.WorkMode, 2);
}

TEST_F(Assembler, RandomAndMutatedBytesKeepTheAssemblerWithinItsLimits) {
    const std::string corpus[] = {
        kGga,
        reply("SET,SOCKET1,TCP,1.2.3.4,2101,0,GNSS-TEXT"),
        reply("SET,NETWORK,NTRIP,h.example,2101,MP,u,p,apn,au,ap"),
        reply("GET,VERSION,A,B"),
        reply("SET,PID," + std::string(60, 'P')),
        "#SIC,,set,NETWORK.allpara,a|b|c|d|e|modentrip|h|1|m|u:p|a|b|c\r\n",
        "#SIC,,get,GNSS.timezone,OK,-3.5*00\r\n",
        "$PKRM,TIME,2026-12-12_15:30:00*00\r\n",
        "#EMMC,D,,0A0B0C*00\r\n",
        "#EMMC,HEX_R,AB,4,\r\n*\n*12\r\n",
        "#EMMC,HEX_R,AB,2000,",
        "$INNAVI,1\r\n",
    };
    uint32_t seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::string chunk;
    for (int round = 0; round < 4000; ++round) {
        std::string s = corpus[rnd() % (sizeof corpus / sizeof corpus[0])];
        switch (rnd() % 5) {
            case 0: s[rnd() % s.size()] = static_cast<char>(rnd()); break;
            case 1: s.resize(rnd() % s.size()); break;
            case 2: s.insert(rnd() % (s.size() + 1), std::string(1 + rnd() % 3000, static_cast<char>(rnd()))); break;
            case 3:
                for (int k = 0; k < 64; ++k) s += static_cast<char>(rnd());
                break;
            default: break;
        }
        chunk += s;
        if (chunk.size() > 4096) {
            feed(chunk);
            chunk.clear();
            ASSERT_LE(UserCommand.length, kLineLimit);
            ASSERT_EQ(UserCommand.line[UserCommand.length], '\0');
        }
    }
    feed(std::string(kLineLimit + 10, 'x') + "\r\n");  // ends whatever is half-collected
    const uint32_t before = NMEAParser.nmea_pos;
    feed(kGga);
    EXPECT_EQ(ring_text(NMEAParser.nmea, kNmeaRingSize, before, NMEAParser.nmea_pos), kGga);
    EXPECT_STREQ(NMEAParser.last_gga, kGga);
}
