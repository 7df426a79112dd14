// RANGECMP decoding: records, satellite numbering, signal table and epoch bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "parseRange.h"
#include "toRinex.h"
#include "tool.h"

namespace {

struct Rec {
    int sys = 0, sig = 0, prn = 1;
    bool adrValid = true, psrValid = true;
    int32_t dopRaw = 0;   // 28-bit field
    uint64_t psrRaw = 0;  // 36-bit field
    int32_t adrRaw = 0;   // 32-bit field
    int cnoField = 25;    // C/No - 20
    int gloField = 7;     // channel + 7
};

// Sets `width` bits at `pos`, bit 0 being the least significant bit of byte 0.
void putBits(uint8_t* p, int pos, int width, uint64_t v)
{
    for (int i = 0; i < width; ++i) {
        int b = pos + i;
        if ((v >> i) & 1)
            p[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
        else
            p[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    }
}

std::vector<uint8_t> rangeLog(const std::vector<Rec>& recs, uint16_t week = 2300, uint32_t ms = 43200000)
{
    const int H = 28;
    std::vector<uint8_t> log(H + 4 + 24 * recs.size() + 4, 0);
    log[0] = 0xAA;
    log[1] = 0x44;
    log[2] = 0x12;
    log[3] = H;
    log[4] = 140;
    std::memcpy(&log[14], &week, 2);
    std::memcpy(&log[16], &ms, 4);
    uint32_t n = static_cast<uint32_t>(recs.size());
    std::memcpy(&log[H], &n, 4);
    for (size_t i = 0; i < recs.size(); ++i) {
        uint8_t* r = &log[H + 4 + 24 * i];
        const Rec& c = recs[i];
        putBits(r, 10, 1, c.adrValid);
        putBits(r, 12, 1, c.psrValid);
        putBits(r, 16, 3, static_cast<uint64_t>(c.sys));
        putBits(r, 21, 5, static_cast<uint64_t>(c.sig));
        putBits(r, 32, 28, static_cast<uint32_t>(c.dopRaw) & 0x0FFFFFFF);
        putBits(r, 60, 36, c.psrRaw);
        putBits(r, 96, 32, static_cast<uint32_t>(c.adrRaw));
        putBits(r, 136, 8, static_cast<uint64_t>(c.prn));
        putBits(r, 165, 5, static_cast<uint64_t>(c.cnoField));
        putBits(r, 170, 6, static_cast<uint64_t>(c.gloField));
    }
    uint32_t crc = CalculateCRC32(log.data(), log.size() - 4);
    std::memcpy(&log[log.size() - 4], &crc, 4);
    return log;
}

int decode(const std::vector<uint8_t>& log, satelliteInfo& out, ObsBookkeeping& bk, int* updata = nullptr)
{
    int dummy = 0;
    uint32_t n = U4(&log[28]);
    return parseRANGE(&out, log.data(), log.size(), 28, n, bk, updata ? updata : &dummy);
}

TEST(ParseRange, SatelliteNumberingAndSkippedRecords)
{
    struct Case {
        Rec rec;
        const char* name;  // "" when the record is skipped
        int prn;
    };
    auto rec = [](int sys, int sig, int prn) {
        Rec r;
        r.sys = sys;
        r.sig = sig;
        r.prn = prn;
        r.psrRaw = 1000;
        return r;
    };
    const Case cases[] = {
        {rec(0, 0, 5), "G", 5},    {rec(1, 0, 38), "R", 1},  {rec(1, 5, 61), "R", 24},  {rec(5, 0, 193), "J", 1},
        {rec(2, 0, 120), "S", 20}, {rec(3, 1, 11), "E", 11}, {rec(4, 21, 30), "C", 30}, {rec(3, 0, 11), "", 0},
        {rec(0, 0, 0), "", 0},     {rec(6, 0, 3), "", 0},    {rec(7, 0, 3), "", 0},     {rec(1, 0, 37), "", 0},
        {rec(5, 0, 100), "", 0},   {rec(0, 2, 5), "", 0},
    };
    for (const Case& c : cases) {
        ObsBookkeeping bk;
        satelliteInfo out;
        int updata = 0;
        ASSERT_EQ(decode(rangeLog({c.rec}), out, bk, &updata), 1);
        if (c.name[0] == '\0') {
            EXPECT_EQ(out.satellitesNum, 0) << c.rec.sys << "/" << c.rec.sig << "/" << c.rec.prn;
            EXPECT_EQ(updata, 0);
            continue;
        }
        ASSERT_EQ(out.satellitesNum, 1) << c.name << c.prn;
        EXPECT_EQ(out.satellite[0].sat_sys[0], c.name[0]);
        EXPECT_EQ(out.satellite[0].PRN, c.prn);
        EXPECT_EQ(updata, 1);
    }
}

TEST(ParseRange, MeasurementFields)
{
    const double lambda = 299.792458 / 1575.42;
    Rec r;
    r.dopRaw = -256 * 1000 - 128;
    r.adrRaw = static_cast<int32_t>((-105000000.5 + 13 * kAdrRollover) * 256);
    r.psrRaw = static_cast<uint64_t>(std::llround(105000000.5 * lambda * 128));
    r.cnoField = 31;  // 51 dB-Hz
    Rec glo;
    glo.sys = 1;
    glo.prn = 38;
    glo.gloField = 0;          // channel -7
    glo.psrRaw = 12800;        // 100 m
    glo.adrRaw = -1000 * 256;  // near zero: no roll
    glo.psrValid = false;
    glo.adrValid = false;
    glo.cnoField = 0;
    ObsBookkeeping bk;
    satelliteInfo out;
    Rec far;
    far.prn = 6;
    far.psrRaw = 2560000000ull;  // 20000000 m
    ASSERT_EQ(decode(rangeLog({r, glo, far}), out, bk), 1);
    ASSERT_EQ(out.satellitesNum, 3);
    EXPECT_DOUBLE_EQ(out.satellite[1].satellite_list[0].PSR_p, 20000000.0);
    const Rangecmp& g = out.satellite[0].satellite_list[0];
    EXPECT_NEAR(g.ADR_cp, 105000000.5, 0.01);
    EXPECT_DOUBLE_EQ(g.Dopplerl, -1000.5);
    EXPECT_EQ(g.C_NO, 51);
    EXPECT_EQ(g.ADR_s, 8);
    const Rangecmp& rr = out.satellite[2].satellite_list[0];
    EXPECT_EQ(out.satellite[2].sat_sys[0], 'R');
    EXPECT_DOUBLE_EQ(rr.PSR_p, 100.0);
    EXPECT_DOUBLE_EQ(rr.ADR_cp, 1000.0);  // small pseudorange / wavelength: zero rolls
    EXPECT_EQ(rr.PSR_valid, 0);
    EXPECT_EQ(rr.ADR_valid, 0);
    EXPECT_EQ(rr.C_NO, 20);
    EXPECT_EQ(rr.ADR_s, 3);
    EXPECT_EQ(bk.GLO_Num, 1);
    EXPECT_EQ(bk.GLO_fid[0].id, 1);
    EXPECT_EQ(bk.GLO_fid[0].num, -7);
}

TEST(ParseRange, StrengthTableAndRollover)
{
    const std::pair<int, int> strength[] = {{0, 1},  {11, 1}, {12, 2}, {17, 2}, {18, 3}, {23, 3}, {24, 4}, {29, 4},
                                            {30, 5}, {36, 6}, {42, 7}, {47, 7}, {48, 8}, {53, 8}, {54, 9}, {99, 9}};
    for (auto [cno, s] : strength) EXPECT_EQ(ADR_SignalStrengths(cno), s) << cno;
    EXPECT_DOUBLE_EQ(calcWavelength(100.0, -1000.0, 1575.42), -1000.0);
    EXPECT_DOUBLE_EQ(calcWavelength(0.0, 4194303.0, 1575.42), 4194303.0);
    EXPECT_DOUBLE_EQ(calcWavelength(0.0, 4194304.0, 1575.42), 4194304.0 - kAdrRollover);  // half rolls away from zero
    EXPECT_DOUBLE_EQ(calcWavelength(0.0, -4194304.0, 1575.42), -4194304.0 + kAdrRollover);
}

TEST(ParseRange, SignalTableAndObservationSlots)
{
    struct Row {
        int sys, sig;
        const char* codes;
        double mhz, phase;
    };
    const Row rows[] = {{0, 0, "C1C L1C D1C S1C", 1575.42, 0},
                        {0, 17, "C2L L2L D2L S2L", 1227.6, -0.25},
                        {1, 5, "C2C L2C D2C S2C", 1246.4375, 0},
                        {3, 12, "C5Q L5Q D5Q S5Q", 1176.45, -0.25},
                        {3, 22, "C6C L6C D6C S6C", 1278.75, -0.5},
                        {4, 0, "C1I L1I D1I S1I", 1561.098, 0},
                        {4, 4, "C1I L1I D1I S1I", 1561.098, 0},  // GEO B1I: the same column, no shift
                        {4, 5, "C7I L7I D7I S7I", 1207.14, 0},
                        {4, 6, "C6I L6I D6I S6I", 1268.52, 0},
                        {1, 6, "C3I L3I D3I S3I", 1202.025, 0},  // G3 is band 3
                        {1, 7, "C3Q L3Q D3Q S3Q", 1202.025, 0},
                        {5, 27, "C2L L2L D2L S2L", 1227.6, 0},
                        {0, 1, "", 0, 0},
                        {2, 0, "C1C L1C D1C S1C", 1575.42, 0},
                        {2, 6, "C5I L5I D5I S5I", 1176.45, 0}};  // SBAS L5 is band 5: RINEX has no SBAS band 2
    for (const Row& r : rows) {
        const SatInfo* s = getSuppSatSys(r.sys, r.sig);
        EXPECT_STREQ(s->ObservationCodes, r.codes) << r.sys << "/" << r.sig;
        EXPECT_DOUBLE_EQ(s->frequency, r.mhz);
        EXPECT_DOUBLE_EQ(s->phase, r.phase);
    }
    // GLONASS L2 (5) and G3 (6) are different bands: each keeps its own slot.
    Rec a, b, c;
    a.sys = b.sys = c.sys = 1;
    a.prn = b.prn = c.prn = 40;
    a.sig = 0;
    b.sig = 5;
    c.sig = 6;
    b.psrRaw = 128;
    c.psrRaw = 256;
    ObsBookkeeping bk;
    satelliteInfo out;
    ASSERT_EQ(decode(rangeLog({a, b, c}), out, bk), 1);
    EXPECT_EQ(bk.sysIdentTable[1].num, 3);
    ASSERT_EQ(out.satellitesNum, 1);
    EXPECT_DOUBLE_EQ(out.satellite[0].satellite_list[1].PSR_p, 1.0);
    EXPECT_DOUBLE_EQ(out.satellite[0].satellite_list[2].PSR_p, 2.0);
}

TEST(ParseRange, SortsBySystemLetterThenNumber)
{
    std::vector<Rec> recs;
    const int sys[] = {0, 1, 2, 3, 4, 5, 0, 4};
    const int prn[] = {12, 40, 124, 3, 9, 195, 2, 1};
    for (int i = 0; i < 8; ++i) {
        Rec r;
        r.sys = sys[i];
        r.sig = sys[i] == 3 ? 1 : 0;
        r.prn = prn[i];
        recs.push_back(r);
    }
    ObsBookkeeping bk;
    satelliteInfo out;
    ASSERT_EQ(decode(rangeLog(recs), out, bk), 1);
    std::string order;
    for (const satellitelist& s : out.satellite) order += s.sat_sys[0] + std::to_string(s.PRN) + " ";
    EXPECT_EQ(order, "C1 C9 E3 G2 G12 J3 R3 S24 ");
}

TEST(ParseRange, ManyGlonassSlotsStayWithinTheTable)
{
    std::vector<Rec> recs;
    for (int slot = 38; slot < 38 + 40; ++slot) {
        Rec r;
        r.sys = 1;
        r.prn = slot;
        recs.push_back(r);
    }
    ObsBookkeeping bk;
    satelliteInfo out;
    ASSERT_EQ(decode(rangeLog(recs), out, bk), 1);
    EXPECT_EQ(out.satellitesNum, 40);
    EXPECT_EQ(bk.GLO_Num, kGloSlots);
    EXPECT_EQ(bk.GLO_fid[kGloSlots - 1].id, 24);
}

TEST(ParseRange, EpochBookkeepingAndRejectedLogs)
{
    ObsBookkeeping bk;
    satelliteInfo out;
    Rec r;
    for (uint32_t ms = 1000; ms <= 2000; ms += 200) {  // 5 Hz
        ASSERT_EQ(decode(rangeLog({r}, 2300, ms), out, bk), 1);
    }
    EXPECT_EQ(bk.hdrVars.firstTime.sec, 1);
    EXPECT_EQ(bk.hdrVars.lastTime.sec, 2);
    EXPECT_EQ(out.utc_time.nsec, 0);
    EXPECT_EQ(out.time.year, 2024);
    EXPECT_EQ(out.time.mon, 2);
    EXPECT_EQ(out.time.day, 4);

    std::vector<uint8_t> bad = rangeLog({r});
    bad[40] ^= 1;
    EXPECT_EQ(decode(bad, out, bk), 0);
    std::vector<uint8_t> empty = rangeLog({});
    EXPECT_EQ(decode(empty, out, bk), 0);
    std::vector<uint8_t> good = rangeLog({r, r});
    int updata = 0;
    EXPECT_EQ(parseRANGE(&out, good.data(), good.size() - 1, 28, 2, bk, &updata), 0);  // shorter than its count says
    EXPECT_EQ(parseRANGE(&out, good.data(), good.size(), 28, 3, bk, &updata), 0);
}

TEST(ParseRange, IntervalIsTheSmallestGapBetweenEpochs)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> ms;  // epochs, milliseconds of week 2300
        const char* interval;      // the INTERVAL field
    };
    const Case cases[] = {
        {"one epoch", {1000}, "     0.000"},
        {"5 Hz", {1000, 1200, 1400, 1600, 1800, 2000}, "     0.200"},
        {"1 Hz with a 0.5 s epoch", {1000, 2000, 3000, 3500, 4000}, "     0.500"},
        {"gap first, then 1 Hz", {1000, 31000, 32000}, "     1.000"},
        {"30 s", {0, 30000, 60000}, "    30.000"},
        {"repeated and earlier epochs are no gap", {10000, 10000, 5000, 15000}, "    10.000"},
    };
    for (const Case& c : cases) {
        ObsBookkeeping bk;
        satelliteInfo out;
        Rec r;
        for (uint32_t ms : c.ms) ASSERT_EQ(decode(rangeLog({r}, 2300, ms), out, bk), 1);
        HeaderLines lines;
        writeHeaderVariable(lines, bk, GNSSDevice());
        EXPECT_EQ(lines.at(1), c.interval + std::string(50, ' ') + "INTERVAL            \n") << c.name;
    }
}

TEST(ParseRange, IntervalOfEpochsFarApartIsKeptWhole)
{
    // The second epoch comes 2^32 + 30 s after the first (week 7101, 282526 s):
    // cut to 32 bits the interval would read as a plausible 30 s.
    ObsBookkeeping bk;
    satelliteInfo out;
    Rec r;
    ASSERT_EQ(decode(rangeLog({r}, 0, 0), out, bk), 1);
    ASSERT_EQ(decode(rangeLog({r}, 7101, 282526000), out, bk), 1);
    EXPECT_EQ(bk.hdrVars.interval, static_cast<double>((int64_t{1} << 32) + 30));
    HeaderLines lines;  // too wide for the F10.3 field: left blank
    writeHeaderVariable(lines, bk, GNSSDevice());
    EXPECT_EQ(lines.at(1), std::string(60, ' ') + "INTERVAL            \n");
}

}  // namespace
