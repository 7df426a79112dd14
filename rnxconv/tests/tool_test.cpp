// Bit readers, CRC-32 and time-scale conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "tool.h"

namespace {

TEST(Bits, ReadersAgreeWithWrittenFields)
{
    struct Case {
        int pos, len;
        uint32_t raw;
        int32_t signedValue;
    };
    const Case cases[] = {
        {0, 1, 1, -1},
        {3, 4, 0x9, -7},
        {7, 8, 0x80, -128},
        {13, 16, 0x7FFF, 32767},
        {21, 24, 0xFFFFFF, -1},
        {30, 31, 0x40000000, -1073741824},
        {5, 32, 0xDEADBEEF, static_cast<int32_t>(0xDEADBEEF)},
    };
    for (const Case& c : cases) {
        uint8_t buf[16];
        std::memset(buf, 0xA5, sizeof buf);  // neighbours must survive
        setbitu(buf, c.pos, c.len, c.raw);
        EXPECT_EQ(getbitu(buf, c.pos, c.len), c.raw) << c.pos << "/" << c.len;
        EXPECT_EQ(getbits(buf, c.pos, c.len), c.signedValue) << c.pos << "/" << c.len;
        if (c.pos > 0) {
            EXPECT_EQ(getbitu(buf, c.pos - 1, 1), (0xA5u >> (7 - (c.pos - 1) % 8)) & 1u);
        }
    }
    uint8_t zero[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(getbitu(zero, 3, 0), 0u);
    setbitu(zero, 0, 33, 0);  // lengths outside 1-32 write nothing
    EXPECT_EQ(zero[0], 0xFF);
}

TEST(Bits, SignMagnitudeAndSplitFields)
{
    uint8_t b[4] = {0x90, 0, 0, 0};  // 1 0 0 1
    EXPECT_EQ(getbitg(b, 0, 4), -1.0);
    uint8_t p[4] = {0x10, 0, 0, 0};  // 0 0 0 1
    EXPECT_EQ(getbitg(p, 0, 4), 1.0);

    uint8_t s[8] = {0};
    setbitu(s, 0, 4, 0xC);    // high nibble 1100 (signed: -4)
    setbitu(s, 20, 6, 0x2A);  // low part
    EXPECT_EQ(getbitu2(s, 0, 4, 20, 6), (0xCu << 6) + 0x2Au);
    EXPECT_EQ(getbits2(s, 0, 4, 20, 6), -4 * 64 + 0x2A);
    setbitu(s, 40, 3, 0x5);
    EXPECT_EQ(getbits3(s, 0, 4, 20, 6, 40, 3), (-4 * 64 + 0x2A) * 8 + 5);
    EXPECT_EQ(merge_two_s(-3, 5, 4), -3 * 16 + 5);
    EXPECT_EQ(merge_two_u(3, 5, 4), 3u * 16 + 5);
}

TEST(Bytes, LittleEndianReaders)
{
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(U2(b), 0x0201);
    EXPECT_EQ(U4(b), 0x04030201u);
    EXPECT_EQ(hexToNum(b, 3), 0x030201u);
    EXPECT_EQ(hexToSymbolNum(b + 4, 4, 28), -1);  // 0x0FFFFFFF as 28 bits
    const uint8_t pos[] = {0xFF, 0xFF, 0xFF, 0x07};
    EXPECT_EQ(hexToSymbolNum(pos, 4, 28), 0x07FFFFFF);
    double d = -1234.5;
    uint8_t raw[8];
    std::memcpy(raw, &d, 8);
    EXPECT_EQ(Hex_To_Decimal(raw, 8), -1234.5);
}

TEST(Crc32, ReflectedWithZeroStartAndNoInversion)
{
    // Reference from Python: zlib.crc32(b"123456789", 0xFFFFFFFF) ^ 0xFFFFFFFF.
    const uint8_t text[] = "123456789";
    EXPECT_EQ(CalculateCRC32(text, 9), 0x2DFD2D88u);
    uint8_t log[13];
    std::memcpy(log, text, 9);
    uint32_t crc = 0x2DFD2D88u;
    std::memcpy(log + 9, &crc, 4);
    EXPECT_TRUE(logCrcOk(log, 13));
    log[3] ^= 1;
    EXPECT_FALSE(logCrcOk(log, 13));
    EXPECT_FALSE(logCrcOk(log, 3));
}

TEST(Time, CalendarAndScales)
{
    const double y2100[] = {2100, 1, 1, 0, 0, 0};
    EXPECT_EQ(epoch2time(y2100).time, 0);
    const double leapDay[] = {2024, 2, 29, 23, 59, 59.25};
    gtime_t t = epoch2time(leapDay);
    EXPECT_EQ(t.time, 1709251199);
    EXPECT_DOUBLE_EQ(t.sec, 0.25);
    CalTime c = secondsToCalendar(t.time);
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.mon, 2);
    EXPECT_EQ(c.day, 29);
    EXPECT_EQ(c.sec, 59);

    TimeSpec ts;
    gps_to_utc(2200, 1500, &ts);  // 2022-03-06 00:00:01.5 on the GPS scale
    c = secondsToCalendar(ts.sec);
    EXPECT_EQ(c.year, 2022);
    EXPECT_EQ(c.mon, 3);
    EXPECT_EQ(c.day, 6);
    EXPECT_EQ(c.sec, 1);
    EXPECT_EQ(ts.nsec, 500000000);

    const double y2020[] = {2020, 6, 1, 0, 0, 0};
    EXPECT_EQ(timediff(gpst2utc(epoch2time(y2020)), epoch2time(y2020)), -18.0);
    const double y2009[] = {2009, 12, 18, 23, 7, 0};
    EXPECT_EQ(gpsLeapSeconds(epoch2time(y2009)), 15);
    const double y1980[] = {1980, 2, 1, 0, 0, 0};
    EXPECT_EQ(gpst2utc(epoch2time(y1980)).time, epoch2time(y1980).time);
    EXPECT_EQ(utc2gpst(gpst2utc(epoch2time(y2020))).time, epoch2time(y2020).time);

    int week = 0;
    EXPECT_DOUBLE_EQ(time2gpst(gpst2time(1562, 518400.5), &week), 518400.5);
    EXPECT_EQ(week, 1562);
    EXPECT_EQ(timediff(bdt2time(0, 0), gpst2time(1356, 0)), 0.0);  // BDT week 0 starts with GPS week 1356
    EXPECT_EQ(timediff(bdt2gpst(bdt2time(0, 0)), bdt2time(0, 0)), 14.0);
}

TEST(Time, WeekRollover)
{
    EXPECT_EQ(adjgpsweekAt(352, 2400), 2400);
    EXPECT_EQ(adjgpsweekAt(352, 0), 1376);  // clock unset: current week counts as 1560
    EXPECT_EQ(adjgpsweekAt(538, 2448), 1562);
    EXPECT_GE(adjgpsweek(0), 2048);  // against the real clock (after 2019)
}

}  // namespace
