// Observation header lines and epoch records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "parseRange.h"
#include "rinexVersion.h"
#include "toRinex.h"

namespace {

void addType(ObsBookkeeping& bk, int sys, const char* codes, double phase)
{
    satObsTypeInfo& t = bk.sysIdentTable[sys];
    std::snprintf(t.obs_phase[t.num].obsType, sizeof t.obs_phase[t.num].obsType, "%s", codes);
    t.obs_phase[t.num].phase = phase;
    ++t.num;
}

HeaderLines variableLines(const ObsBookkeeping& bk, const GNSSDevice& dev = GNSSDevice())
{
    HeaderLines lines;
    writeHeaderVariable(lines, bk, dev);
    return lines;
}

std::string label(const std::string& line) { return line.substr(60, 20); }

TEST(ObsHeader, ObservationTypesBreakAfterThirteenCodes)
{
    ObsBookkeeping bk;
    const char* gps[] = {"C1C L1C D1C S1C", "C2P L2P D2P S2P", "C5Q L5Q D5Q S5Q", "C1L L1L D1L S1L"};
    for (const char* c : gps) addType(bk, 0, c, 0);
    HeaderLines lines = variableLines(bk);
    EXPECT_EQ(lines[0], "G   16 C1C L1C D1C S1C C2P L2P D2P S2P C5Q L5Q D5Q S5Q C1L  SYS / # / OBS TYPES \n");
    EXPECT_EQ(lines[1], "       L1L D1L S1L" + std::string(42, ' ') + "SYS / # / OBS TYPES \n");
    EXPECT_EQ(label(lines[2]), "INTERVAL            ");
}

TEST(ObsHeader, GpsOnlyFileShowsNoGlonassSlots)
{
    ObsBookkeeping bk;
    addType(bk, 0, "C1C L1C D1C S1C", 0);
    addType(bk, 0, "C1L L1L D1L S1L", 0.25);
    bk.hdrVars.interval = 1;
    HeaderLines lines = variableLines(bk);
    int obsTypes = 0, phase = 0;
    for (const std::string& l : lines) {
        ASSERT_EQ(l.size(), 81u) << l;
        if (label(l) == "SYS / # / OBS TYPES ") ++obsTypes;
        if (label(l) == "SYS / PHASE SHIFT   ") {
            ++phase;
            EXPECT_EQ(l[0], 'G');
        }
    }
    EXPECT_EQ(obsTypes, 1);
    EXPECT_EQ(phase, 2);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "G L1L    0.250" + std::string(46, ' ') + "SYS / PHASE SHIFT   \n"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  0 " + std::string(56, ' ') + "GLONASS SLOT / FRQ #\n"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "     1.000" + std::string(50, ' ') + "INTERVAL            \n"),
              lines.end());
}

TEST(ObsHeader, GlonassSlotLines)
{
    struct Case {
        int slots;
        std::vector<std::string> expected;
    };
    auto pairs = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i) {
            char b[32];
            std::snprintf(b, sizeof b, "R%02d %2d ", i, i - 8);
            s += b;
        }
        return s;
    };
    const Case cases[] = {
        {1, {"  1 " + pairs(1, 1) + std::string(49, ' ') + "GLONASS SLOT / FRQ #\n"}},
        {8, {"  8 " + pairs(1, 8) + "GLONASS SLOT / FRQ #\n"}},
        {9,
         {"  9 " + pairs(1, 8) + "GLONASS SLOT / FRQ #\n",
          "    " + pairs(9, 9) + std::string(49, ' ') + "GLONASS SLOT / FRQ #\n"}},
    };
    for (const Case& c : cases) {
        ObsBookkeeping bk;
        for (int i = 1; i <= c.slots; ++i) bk.GLO_fid[bk.GLO_Num++] = GNo_fid{i, i - 8};
        HeaderLines lines = variableLines(bk);
        std::vector<std::string> got;
        for (const std::string& l : lines)
            if (label(l) == "GLONASS SLOT / FRQ #") got.push_back(l);
        EXPECT_EQ(got, c.expected) << c.slots;
    }
}

TEST(ObsHeader, ConstantLinesCutWideValuesAndPlaceTheMarker)
{
    GNSSDevice dev;
    std::memset(dev.marker_name, 'M', 100);
    std::snprintf(dev.device_sn, sizeof dev.device_sn, "%s", "SN-0123456789-0123456789");
    std::snprintf(dev.position_latitude, sizeof dev.position_latitude, "%s", "1e300");
    fileBaseConfigInfo cfg;
    HeaderLines lines;
    writeHeaderConstant(lines, dev, cfg);
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string& l : lines) EXPECT_EQ(l.size(), 81u) << l;
    EXPECT_EQ(lines[0], "     3.02           Observation Data    M: MIXED            RINEX VERSION / TYPE\n");
    EXPECT_EQ(lines[2], std::string(60, 'M') + "MARKER NAME         \n");
    EXPECT_EQ(lines[6].substr(0, 20), "SN-0123456789-012345");
    EXPECT_EQ(label(lines[8]), "APPROX POSITION XYZ ");
}

TEST(ObsHeader, UnknownPositionIsWrittenAsZeros)
{
    // Without a usable latitude and longitude the position is unknown: 0, 0, 0,
    // not the point on the equator that an empty field read as 0 would give.
    struct Case {
        const char *lat, *lon, *height, *expected;
    };
    const Case cases[] = {
        {"", "", "", "        0.0000        0.0000        0.0000"},
        {"", "", "35.5", "        0.0000        0.0000        0.0000"},
        {"45", "", "", "        0.0000        0.0000        0.0000"},
        {"north", "90", "", "        0.0000        0.0000        0.0000"},
        {"1e300", "90", "", "        0.0000        0.0000        0.0000"},
        {"95", "90", "", "        0.0000        0.0000        0.0000"},
        {"0", "0", "0", "  6378137.0000        0.0000        0.0000"},  // a real place, given
        {"0", "90", "", "        0.0000  6378137.0000        0.0000"},
    };
    for (const Case& c : cases) {
        GNSSDevice dev;
        std::snprintf(dev.position_latitude, sizeof dev.position_latitude, "%s", c.lat);
        std::snprintf(dev.position_longitude, sizeof dev.position_longitude, "%s", c.lon);
        std::snprintf(dev.position_height, sizeof dev.position_height, "%s", c.height);
        HeaderLines lines;
        writeHeaderConstant(lines, dev, fileBaseConfigInfo());
        EXPECT_EQ(lines.at(8), std::string(c.expected) + std::string(18, ' ') + "APPROX POSITION XYZ \n")
            << c.lat << "/" << c.lon << "/" << c.height;
    }
}

TEST(ObsHeader, EpochLinesAndLeapSecondsFollowTheData)
{
    // TIME OF FIRST/LAST OBS are 5I6,F13.7,5X,A3: the time system in columns 49-51.
    // LEAP SECONDS is the value in force at the first epoch.
    struct Case {
        CalTime first;
        int leap;
    };
    const Case cases[] = {
        {{2009, 12, 18, 23, 7, 0}, 15},
        {{2012, 7, 1, 0, 0, 30}, 16},
        {{2016, 12, 31, 12, 0, 0}, 17},
        {{2024, 5, 6, 12, 0, 0}, 18},
    };
    for (const Case& c : cases) {
        ObsBookkeeping bk;
        addType(bk, 0, "C1C L1C D1C S1C", 0);
        bk.hdrVars.haveFirst = true;
        bk.hdrVars.firstTime = c.first;
        bk.hdrVars.lastTime = c.first;
        bk.hdrVars.lastTime.min = 59;
        HeaderLines lines = variableLines(bk);
        char expected[96];
        std::snprintf(expected, sizeof expected, "%6d%6d%6d%6d%6d%13.7f     GPS         TIME OF FIRST OBS   \n",
                      c.first.year, c.first.mon, c.first.day, c.first.hour, c.first.min,
                      static_cast<double>(c.first.sec));
        EXPECT_EQ(lines.at(2), expected);
        EXPECT_EQ(lines.at(2).substr(48, 3), "GPS");
        EXPECT_EQ(lines.at(3).substr(48, 3), "GPS");
        EXPECT_EQ(label(lines.at(3)), "TIME OF LAST OBS    ");
        std::snprintf(expected, sizeof expected, "%6d%18sGPS%33sLEAP SECONDS        \n", c.leap, "", "");
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << c.first.year;
    }
}

TEST(ObsHeader, ValuesThatAreNotNumbersLeaveTheirColumnsBlank)
{
    const std::string blankPosition = std::string(60, ' ') + "APPROX POSITION XYZ \n";
    const std::string blankHeight =
        std::string(14, ' ') + "        0.0000        0.0000" + std::string(18, ' ') + "ANTENNA: DELTA H/E/N\n";
    const char* const texts[] = {"nan", "inf", "-inf", "1e400"};
    for (const char* text : texts) {
        GNSSDevice dev;
        std::snprintf(dev.position_latitude, sizeof dev.position_latitude, "%s", "45");
        std::snprintf(dev.position_longitude, sizeof dev.position_longitude, "%s", "90");
        std::snprintf(dev.position_height, sizeof dev.position_height, "%s", text);
        std::snprintf(dev.antenna_height, sizeof dev.antenna_height, "%s", text);
        fileBaseConfigInfo cfg;
        HeaderLines lines;
        writeHeaderConstant(lines, dev, cfg);
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[8], blankPosition) << text;
        EXPECT_EQ(lines[9], blankHeight) << text;
    }
}

TEST(ObsHeader, PositionFromGeodeticCoordinates)
{
    double x, y, z;
    convertGeodeticToEcef(45.0, 90.0, 100.0, &x, &y, &z);
    EXPECT_NEAR(x, 0.0, 1e-6);
    EXPECT_NEAR(y, 4517661.0, 1.0);  // (N + h) cos 45, N = 6388838.29
    EXPECT_NEAR(z, 4487419.1, 1.0);
}

TEST(ObsHeader, OverfullHeaderKeepsItsRoomAndTheEndOfHeader)
{
    ObsBookkeeping bk;
    const char* codes[] = {"C1C L1C D1C S1C", "C1L L1L D1L S1L", "C5I L5I D5I S5I", "C2P L2P D2P S2P",
                           "C1S L1S D1S S1S", "C5Q L5Q D5Q S5Q", "C2L L2L D2L S2L"};
    for (int sys = 0; sys < kSystems; ++sys)
        for (const char* c : codes) addType(bk, sys, c, 0);
    for (int i = 1; i <= 24; ++i) bk.GLO_fid[bk.GLO_Num++] = GNo_fid{i, 0};

    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    for (int i = 0; i < rinex::kObsHeaderLines; ++i) std::fprintf(f, "%60sCOMMENT%13s\n", "", "");
    std::fprintf(f, "%60sEND OF HEADER\n", "");
    std::fputs("> first epoch\n", f);
    GNSSDevice dev;
    fileBaseConfigInfo cfg;
    ASSERT_TRUE(writeObsHeader(f, dev, cfg, bk));
    std::rewind(f);
    char line[256];
    int n = 0, phase = 0, comments = 0, glonass = 0;
    std::string last;
    while (std::fgets(line, sizeof line, f)) {
        last = line;
        ++n;
        if (n <= rinex::kObsHeaderLines) {
            EXPECT_EQ(last.size(), 81u);
            if (label(last) == "SYS / PHASE SHIFT   ") ++phase;
            if (label(last) == "COMMENT             ") ++comments;
            if (label(last) == "GLONASS SLOT / FRQ #") ++glonass;
        }
        if (n == rinex::kObsHeaderLines + 1) {
            EXPECT_EQ(last.substr(60), "END OF HEADER\n");
        }
    }
    EXPECT_EQ(last, "> first epoch\n");
    EXPECT_EQ(comments, 0);  // the device comments go first
    EXPECT_EQ(glonass, 3);
    // 10 constant + 18 type lines + 3 interval/epoch lines + 3 slot + COD/PHS/BIS + leap = 36: room for 27 shifts
    EXPECT_EQ(phase, rinex::kObsHeaderLines - 36);
    std::fclose(f);
}

TEST(ObsRecord, EpochLineAndSignalGroups)
{
    ObsBookkeeping bk;
    addType(bk, 0, "C1C L1C D1C S1C", 0);
    addType(bk, 0, "C2P L2P D2P S2P", 0);
    satelliteInfo e;
    e.time = CalTime{2024, 5, 6, 12, 0, 0};
    e.utc_time.nsec = 500000000;
    satellitelist s;
    s.sat_sys[0] = 'G';
    s.PRN = 5;
    s.satType = 0;
    Rangecmp& code = s.satellite_list[1];  // code and Doppler, no phase
    code.PRN = 5;
    code.PSR_p = 21000000.125;
    code.PSR_valid = 0;
    code.Dopplerl = -12.5;
    code.C_NO = 33;
    e.satellite.push_back(s);
    e.satellitesNum = 1;
    FILE* f = std::tmpfile();
    ASSERT_TRUE(writeObservationData(f, e, bk.sysIdentTable));
    std::rewind(f);
    char line[512];
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    // The receiver clock offset (columns 42-56) is not known: blank, not a claimed 0.
    EXPECT_EQ(std::string(line), "> 2024 05 06 12 00  0.5000000  0  1" + std::string(21, ' ') + "\n");
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    std::string sat = line;
    EXPECT_EQ(sat, "G05" + std::string(64, ' ') + "  21000000.1253 " + std::string(16, ' ') +
                       "       -12.500          33.000  \n");
    std::fclose(f);
}

}  // namespace

namespace {

TEST(ObsRecord, FixedThreeDecimalsMatchPrintf)
{
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.0005,
                                  -0.0005,
                                  0.0625,
                                  1.0625,
                                  -1.0625,
                                  2.5e-4,
                                  999999999.9995,
                                  1e15,
                                  -1e16,
                                  123456789.0123,
                                  std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -4.0e-4};
    uint64_t state = 88172645463325252ull;  // xorshift: deterministic values
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        int64_t k = static_cast<int64_t>(state % 100000000000ull) - 50000000000ll;
        values.push_back(static_cast<double>(k) / 128.0);  // pseudoranges: exact ties every 16th value
        values.push_back(static_cast<double>(k) / 256.0 + 0.25);
        values.push_back(static_cast<double>(k) * 1e-7);
    }
    for (double v : values) {
        char fast[kFixed3MaxChars];
        std::string text(fast, putFixed3(fast, v, 14));
        char ref[64];
        std::snprintf(ref, sizeof ref, "%14.3f", v);
        ASSERT_EQ(text, ref) << v;
    }
    for (int v : {0, 7, -7, 45, 123456789, -2147483647 - 1}) {
        char fast[kFixed3MaxChars];
        std::string text(fast, putInt3(fast, v, 14));
        char ref[64];
        std::snprintf(ref, sizeof ref, "%14.3f", static_cast<double>(v));
        ASSERT_EQ(text, ref) << v;
    }
}

}  // namespace
