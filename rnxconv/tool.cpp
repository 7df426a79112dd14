// Byte and bit readers, the log CRC-32 and the GNSS time-scale conversions.
#include "tool.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

uint16_t U2(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t U4(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t hexToNum(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = (n > 8 ? 8 : n) - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The value's low `bits` bits as a two's-complement number.
int64_t hexToSymbolNum(const uint8_t* p, int n, int bits)
{
    uint64_t v = hexToNum(p, n);
    if (bits <= 0 || bits > 63) return static_cast<int64_t>(v);
    v &= (uint64_t{1} << bits) - 1;
    if (v & (uint64_t{1} << (bits - 1))) return static_cast<int64_t>(v) - (int64_t{1} << bits);
    return static_cast<int64_t>(v);
}

double Hex_To_Decimal(const uint8_t* p, int n)
{
    uint64_t bits = hexToNum(p, n);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

uint32_t getbitu(const uint8_t* buff, int pos, int len)
{
    if (len <= 0 || len > 32) return 0;
    uint32_t v = 0;
    for (int i = pos; i < pos + len; ++i) v = (v << 1) | ((buff[i / 8] >> (7 - i % 8)) & 1u);
    return v;
}

int32_t getbits(const uint8_t* buff, int pos, int len)
{
    uint32_t v = getbitu(buff, pos, len);
    if (len <= 0 || len >= 32 || !(v & (1u << (len - 1)))) return static_cast<int32_t>(v);
    return static_cast<int32_t>(v | (~0u << len));
}

double getbitg(const uint8_t* buff, int pos, int len)
{
    double mag = getbitu(buff, pos + 1, len - 1);
    return getbitu(buff, pos, 1) ? -mag : mag;
}

uint32_t getbitu2(const uint8_t* buff, int p1, int l1, int p2, int l2)
{
    return (getbitu(buff, p1, l1) << l2) + getbitu(buff, p2, l2);
}

int32_t getbits2(const uint8_t* buff, int p1, int l1, int p2, int l2)
{
    if (!getbitu(buff, p1, 1)) return static_cast<int32_t>(getbitu2(buff, p1, l1, p2, l2));
    return static_cast<int32_t>(static_cast<uint32_t>(getbits(buff, p1, l1)) * (1u << l2) + getbitu(buff, p2, l2));
}

uint32_t getbitu3(const uint8_t* buff, int p1, int l1, int p2, int l2, int p3, int l3)
{
    return (getbitu(buff, p1, l1) << (l2 + l3)) + (getbitu(buff, p2, l2) << l3) + getbitu(buff, p3, l3);
}

int32_t getbits3(const uint8_t* buff, int p1, int l1, int p2, int l2, int p3, int l3)
{
    if (!getbitu(buff, p1, 1)) return static_cast<int32_t>(getbitu3(buff, p1, l1, p2, l2, p3, l3));
    return static_cast<int32_t>(static_cast<uint32_t>(getbits(buff, p1, l1)) * (1u << (l2 + l3)) +
                                (getbitu(buff, p2, l2) << l3) + getbitu(buff, p3, l3));
}

uint32_t merge_two_u(uint32_t a, uint32_t b, int n) { return (a << n) + b; }

int32_t merge_two_s(int32_t a, uint32_t b, int n)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * (1u << n) + b);
}

void setbitu(uint8_t* buff, int pos, int len, uint32_t data)
{
    if (len <= 0 || len > 32) return;
    uint32_t mask = 1u << (len - 1);
    for (int i = pos; i < pos + len; ++i, mask >>= 1) {
        if (data & mask)
            buff[i / 8] |= static_cast<uint8_t>(1u << (7 - i % 8));
        else
            buff[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
    }
}

namespace {

// aulCrcTable[0] is the byte table of the polynomial; tables 1-7 advance a
// byte's contribution by one to seven further bytes (eight bytes per step).
constexpr std::array<std::array<uint32_t, 256>, 8> makeCrcTables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (int s = 1; s < 8; ++s)
        for (uint32_t i = 0; i < 256; ++i) t[s][i] = t[0][t[s - 1][i] & 0xFF] ^ (t[s - 1][i] >> 8);
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> aulCrcTable = makeCrcTables();

}  // namespace

uint32_t CalculateCRC32(const uint8_t* p, size_t n)
{
    uint32_t crc = 0;
    const auto& t = aulCrcTable;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo = crc ^ U4(p), hi = U4(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool logCrcOk(const uint8_t* log, size_t len)
{
    if (len < 4) return false;
    return CalculateCRC32(log, len - 4) == U4(log + len - 4);
}

// ---- time ----

namespace {

constexpr double gpst0[] = {1980, 1, 6, 0, 0, 0};
constexpr double bdt0[] = {2006, 1, 1, 0, 0, 0};
constexpr int64_t kGpsEpochSeconds = 315964800;   // 1980-01-06
constexpr int64_t kGalEpochSeconds = 935280000;   // 1999-08-22
constexpr int64_t kBdsEpochSeconds = 1136073600;  // 2006-01-01
constexpr int64_t kWeekSeconds = 604800;
constexpr double timeoffset_ = 0.0;

// Whole seconds of a decoded value; values outside +-1e9 s (or not finite) count as 0.
int64_t wholeSeconds(double sec)
{
    if (!(sec >= -1e9 && sec <= 1e9)) return 0;
    return static_cast<int64_t>(std::floor(sec));
}

// Leap seconds: {y, m, d, h, min, s, UTC - GPS}, newest first, ended by zeros.
constexpr double leaps[65][7] = {{2017, 1, 1, 0, 0, 0, -18},
                                 {2015, 7, 1, 0, 0, 0, -17},
                                 {2012, 7, 1, 0, 0, 0, -16},
                                 {2009, 1, 1, 0, 0, 0, -15},
                                 {2006, 1, 1, 0, 0, 0, -14},
                                 {1999, 1, 1, 0, 0, 0, -13},
                                 {1997, 7, 1, 0, 0, 0, -12},
                                 {1996, 1, 1, 0, 0, 0, -11},
                                 {1994, 7, 1, 0, 0, 0, -10},
                                 {1993, 7, 1, 0, 0, 0, -9},
                                 {1992, 7, 1, 0, 0, 0, -8},
                                 {1991, 1, 1, 0, 0, 0, -7},
                                 {1990, 1, 1, 0, 0, 0, -6},
                                 {1988, 1, 1, 0, 0, 0, -5},
                                 {1985, 7, 1, 0, 0, 0, -4},
                                 {1983, 7, 1, 0, 0, 0, -3},
                                 {1982, 7, 1, 0, 0, 0, -2},
                                 {1981, 7, 1, 0, 0, 0, -1},
                                 {0}};

}  // namespace

gtime_t epoch2time(const double* ep)
{
    static const int doy[] = {1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
    gtime_t t;
    int year = static_cast<int>(ep[0]), mon = static_cast<int>(ep[1]), day = static_cast<int>(ep[2]);
    if (year < 1970 || 2099 < year || mon < 1 || 12 < mon) return t;
    int days = (year - 1970) * 365 + (year - 1969) / 4 + doy[mon - 1] + day - 2 + (year % 4 == 0 && mon >= 3 ? 1 : 0);
    double sec = std::floor(ep[5]);
    t.time = static_cast<int64_t>(days) * 86400 + static_cast<int>(ep[3]) * 3600 + static_cast<int>(ep[4]) * 60 +
             static_cast<int64_t>(sec);
    t.sec = ep[5] - sec;
    return t;
}

CalTime secondsToCalendar(int64_t seconds)
{
    int64_t days = seconds / 86400, rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    CalTime c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(yoe + era * 400 + (c.mon <= 2 ? 1 : 0));
    c.hour = static_cast<int>(rem / 3600);
    c.min = static_cast<int>(rem % 3600 / 60);
    c.sec = static_cast<int>(rem % 60);
    return c;
}

namespace {

// Week and seconds of week counted from a time-scale origin.
gtime_t weekTime(const double* origin, int week, double sec)
{
    gtime_t t = epoch2time(origin);
    if (!(sec >= -1e9 && sec <= 1e9)) sec = 0.0;
    t.time += static_cast<int64_t>(kWeekSeconds) * week + static_cast<int64_t>(std::floor(sec));
    t.sec = sec - std::floor(sec);
    return t;
}

}  // namespace

gtime_t gpst2time(int week, double sec) { return weekTime(gpst0, week, sec); }

double time2gpst(gtime_t t, int* week)
{
    gtime_t t0 = epoch2time(gpst0);
    int64_t sec = t.time - t0.time;
    int64_t w = sec / kWeekSeconds;
    if (sec < 0 && sec % kWeekSeconds) --w;
    if (week) *week = static_cast<int>(w);
    return static_cast<double>(sec - w * kWeekSeconds) + t.sec;
}

gtime_t bdt2time(int week, double sec) { return weekTime(bdt0, week, sec); }

gtime_t bdt2gpst(gtime_t t) { return timeadd(t, 14.0); }

gtime_t timeadd(gtime_t t, double sec)
{
    if (!(sec >= -1e12 && sec <= 1e12)) sec = 0.0;
    t.sec += sec;
    double tt = std::floor(t.sec);
    t.time += static_cast<int64_t>(tt);
    t.sec -= tt;
    return t;
}

double timediff(gtime_t t1, gtime_t t2) { return static_cast<double>(t1.time - t2.time) + t1.sec - t2.sec; }

gtime_t gpst2utc(gtime_t t)
{
    for (int i = 0; leaps[i][0] > 0; ++i) {
        gtime_t tu = timeadd(t, leaps[i][6]);
        if (timediff(tu, epoch2time(leaps[i])) >= 0.0) return tu;
    }
    return t;
}

gtime_t utc2gpst(gtime_t t)
{
    for (int i = 0; leaps[i][0] > 0; ++i) {
        if (timediff(t, epoch2time(leaps[i])) >= 0.0) return timeadd(t, -leaps[i][6]);
    }
    return t;
}

int gpsLeapSeconds(gtime_t t) { return static_cast<int>(std::lround(timediff(t, gpst2utc(t)))); }

int64_t clockWeek(int64_t toeWeek, double toc, double toe)
{
    double d = toc - toe;
    if (d > 302400.0 && toeWeek > INT64_MIN) return toeWeek - 1;
    if (d < -302400.0 && toeWeek < INT64_MAX) return toeWeek + 1;
    return toeWeek;
}

int gpsLeapSecondsAt(const CalTime& c)
{
    const double ep[6] = {static_cast<double>(c.year), static_cast<double>(c.mon), static_cast<double>(c.day),
                          static_cast<double>(c.hour), static_cast<double>(c.min), static_cast<double>(c.sec)};
    return gpsLeapSeconds(epoch2time(ep));
}

gtime_t timeget()
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    gtime_t t;
    t.time = us / 1000000;
    t.sec = static_cast<double>(us % 1000000) * 1e-6;
    return timeadd(t, timeoffset_);
}

int adjgpsweekAt(int week, int currentWeek)
{
    int w = currentWeek < 1560 ? 1560 : currentWeek;
    return week + (w - week + 1) / 1024 * 1024;
}

int adjgpsweek(int week)
{
    int w = 0;
    time2gpst(utc2gpst(timeget()), &w);
    return adjgpsweekAt(week, w);
}

void gps_to_utc(uint32_t week, uint32_t ms, TimeSpec* out)
{
    out->sec = kGpsEpochSeconds + static_cast<int64_t>(week) * kWeekSeconds + ms / 1000;
    out->nsec = static_cast<int64_t>(ms % 1000) * 1000000;
}

void bds_to_utc(int64_t week, double sec, TimeSpec* out)
{
    out->sec = kBdsEpochSeconds + week * kWeekSeconds + wholeSeconds(sec);
    out->nsec = 0;
}

void galTimeToUTC(int64_t week, double tow, TimeSpec* out)
{
    out->sec = kGalEpochSeconds + week * kWeekSeconds + wholeSeconds(tow);
    out->nsec = 0;
}
