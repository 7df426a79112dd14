// Raw broadcast navigation logs (GPS/QZSS LNAV subframes, BeiDou D1/D2
// subframes, GLONASS strings) decoded into navigation records.
#include <cmath>
#include <cstring>

#include "dataOutput.h"
#include "gnssType.h"
#include "parseEphem.h"
#include "rengeType.h"
#include "tool.h"

namespace {

constexpr double SC2RAD = 3.1415926535898;  // semicircles to radians
constexpr double P2_5 = 0.03125, P2_6 = 0.015625, P2_11 = 4.882812500000000e-04;
const double P2_19 = std::ldexp(1.0, -19), P2_20 = std::ldexp(1.0, -20), P2_29 = std::ldexp(1.0, -29),
             P2_30 = std::ldexp(1.0, -30), P2_31 = std::ldexp(1.0, -31), P2_33 = std::ldexp(1.0, -33),
             P2_40 = std::ldexp(1.0, -40), P2_43 = std::ldexp(1.0, -43), P2_50 = std::ldexp(1.0, -50),
             P2_55 = std::ldexp(1.0, -55), P2_66 = std::ldexp(1.0, -66);

// Keplerian ephemeris fields shared by the GPS/QZSS and BeiDou decoders.
struct Kepler {
    double crs, deln, M0, cuc, e, cus, sqrtA, toe, cic, OMG0, cis, i0, crc, omg, OMGd, idot;
    double af0, af1, af2;
};

void addKeplerLines(NavRecord& r, double iode, const Kepler& k)
{
    r.clock[0] = k.af0;
    r.clock[1] = k.af1;
    r.clock[2] = k.af2;
    r.addLine({iode, k.crs, k.deln, k.M0});
    r.addLine({k.cuc, k.e, k.cus, k.sqrtA});
    r.addLine({k.toe, k.cic, k.OMG0, k.cis});
    r.addLine({k.i0, k.crc, k.omg, k.OMGd});
}

// ---- GPS and QZSS LNAV subframes 1-3 (24-bit words without parity) ----

struct Lnav {
    Kepler k;
    int sfid[3];
    double tow;
    int week10, ura, health;
    uint32_t iodc, iode2, iode3;
    double tgd, toc;
};

Lnav decodeLnav(const uint8_t* sf)
{
    Lnav n{};
    n.tow = getbitu(sf, 24, 17) * 6.0;
    for (int s = 0; s < 3; ++s) n.sfid[s] = static_cast<int>(getbitu(sf, 240 * s + 43, 3));
    n.week10 = static_cast<int>(getbitu(sf, 48, 10));
    n.ura = static_cast<int>(getbitu(sf, 60, 4));
    n.health = static_cast<int>(getbitu(sf, 64, 6));
    uint32_t iodcHigh = getbitu(sf, 70, 2);
    int tgd = getbits(sf, 160, 8);
    n.tgd = tgd == -128 ? 0.0 : tgd * P2_31;
    n.iodc = (iodcHigh << 8) | getbitu(sf, 168, 8);
    n.toc = getbitu(sf, 176, 16) * 16.0;
    n.k.af2 = getbits(sf, 192, 8) * P2_55;
    n.k.af1 = getbits(sf, 200, 16) * P2_43;
    n.k.af0 = getbits(sf, 216, 22) * P2_31;

    n.iode2 = getbitu(sf, 288, 8);
    n.k.crs = getbits(sf, 296, 16) * P2_5;
    n.k.deln = getbits(sf, 312, 16) * P2_43 * SC2RAD;
    n.k.M0 = getbits(sf, 328, 32) * P2_31 * SC2RAD;
    n.k.cuc = getbits(sf, 360, 16) * P2_29;
    n.k.e = getbitu(sf, 376, 32) * P2_33;
    n.k.cus = getbits(sf, 408, 16) * P2_29;
    n.k.sqrtA = getbitu(sf, 424, 32) * P2_19;
    n.k.toe = getbitu(sf, 456, 16) * 16.0;

    n.k.cic = getbits(sf, 528, 16) * P2_29;
    n.k.OMG0 = getbits(sf, 544, 32) * P2_31 * SC2RAD;
    n.k.cis = getbits(sf, 576, 16) * P2_29;
    n.k.i0 = getbits(sf, 592, 32) * P2_31 * SC2RAD;
    n.k.crc = getbits(sf, 624, 16) * P2_5;
    n.k.omg = getbits(sf, 640, 32) * P2_31 * SC2RAD;
    n.k.OMGd = getbits(sf, 672, 24) * P2_43 * SC2RAD;
    n.iode3 = getbitu(sf, 696, 8);
    n.k.idot = getbits(sf, 704, 14) * P2_43 * SC2RAD;
    return n;
}

// QZSS numbers given from 193 are written from 1.
unsigned long qzssNumber(unsigned long prn) { return prn >= 193 ? prn - 192 : prn; }

// True when subframes 1, 2, 3 are in order and of one issue (both IODEs equal
// the low bits of IODC).
bool consistentLnav(const Lnav& n)
{
    return n.sfid[0] == 1 && n.sfid[1] == 2 && n.sfid[2] == 3 && n.iode2 == n.iode3 && n.iode2 == (n.iodc & 0xFF);
}

// Writes the record of LNAV subframes 1-3 (90 bytes) of satellite `prn`.
int writeLnavRecord(const uint8_t* sf, unsigned long prn, bool qzss, bool checkIssue, NavFile& nav)
{
    if (prn < 1 || prn > kMaxPrn) return 0;
    Lnav n = decodeLnav(sf);
    if (checkIssue && !consistentLnav(n)) return 0;
    int week = adjgpsweek(n.week10);
    if (n.k.toe < n.tow - 302400.0)
        ++week;
    else if (n.k.toe > n.tow + 302400.0)
        --week;
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "%c%02lu", qzss ? 'J' : 'G', prn);
    r.epoch = secondsToCalendar(gpst2time(static_cast<int>(clockWeek(week, n.toc, n.k.toe)), n.toc).time);
    r.issue.reference = static_cast<double>(gpst2time(week, n.k.toe).time);
    r.issue.issue = n.iode2;
    addKeplerLines(r, n.iode2, n.k);
    r.addLine({n.k.idot, 0.0, static_cast<double>(week), 0.0});
    r.addLine({get_sv_accuracy(n.ura), static_cast<double>(n.health), n.tgd, static_cast<double>(n.iodc)});
    r.addLine({qzss ? n.k.toe : n.tow, 0.0});
    return nav.write(r) ? 1 : 0;
}

int parseLnavLog(const uint8_t* log, size_t len, int H, NavFile& nav, bool qzss)
{
    int ok = checkEphemLog(log, len, H, kGpsRawEphemBody, kCrcFailedText);
    if (ok != 1) return ok;
    const uint8_t* body = log + H;
    unsigned long prn = U4(body);
    return writeLnavRecord(body + 12, qzss ? qzssNumber(prn) : prn, qzss, !qzss, nav);
}

// ---- BeiDou D1 (MEO/IGSO) and D2 (GEO) subframes ----

constexpr int kBdsSubframeBits = 304;  // 300 bits used, kept on byte boundaries

struct BdsEph {
    Kepler k;
    int ura, satH1;
    uint32_t aodc, aode;
    double toc, tgd1, tgd2;
};

bool decode_bds_d1_eph(const uint8_t* buff, BdsEph* eph)
{
    const int s1 = 0, s2 = kBdsSubframeBits, s3 = 2 * kBdsSubframeBits;
    Kepler& k = eph->k;
    uint32_t frn1 = getbitu(buff, s1 + 15, 3), sow1 = getbitu2(buff, s1 + 18, 8, s1 + 30, 12);
    eph->satH1 = static_cast<int>(getbitu(buff, s1 + 42, 1));
    eph->aodc = getbitu(buff, s1 + 43, 5);
    eph->ura = static_cast<int>(getbitu(buff, s1 + 48, 4));
    eph->toc = getbitu2(buff, s1 + 73, 9, s1 + 90, 8) * 8.0;
    eph->tgd1 = getbits(buff, s1 + 98, 10) * 0.1e-9;
    eph->tgd2 = getbits2(buff, s1 + 108, 4, s1 + 120, 6) * 0.1e-9;
    k.af2 = getbits(buff, s1 + 214, 11) * P2_66;
    k.af0 = getbits2(buff, s1 + 225, 7, s1 + 240, 17) * P2_33;
    k.af1 = getbits2(buff, s1 + 257, 5, s1 + 270, 17) * P2_50;
    eph->aode = getbitu(buff, s1 + 287, 5);

    uint32_t frn2 = getbitu(buff, s2 + 15, 3), sow2 = getbitu2(buff, s2 + 18, 8, s2 + 30, 12);
    k.deln = getbits2(buff, s2 + 42, 10, s2 + 60, 6) * P2_43 * SC2RAD;
    k.cuc = getbits2(buff, s2 + 66, 16, s2 + 90, 2) * P2_31;
    k.M0 = getbits2(buff, s2 + 92, 20, s2 + 120, 12) * P2_31 * SC2RAD;
    k.e = getbitu2(buff, s2 + 132, 10, s2 + 150, 22) * P2_33;
    k.cus = getbits(buff, s2 + 180, 18) * P2_31;
    k.crc = getbits2(buff, s2 + 198, 4, s2 + 210, 14) * P2_6;
    k.crs = getbits2(buff, s2 + 224, 8, s2 + 240, 10) * P2_6;
    k.sqrtA = getbitu2(buff, s2 + 250, 12, s2 + 270, 20) * P2_19;
    uint32_t toeHigh = getbitu(buff, s2 + 290, 2);

    uint32_t frn3 = getbitu(buff, s3 + 15, 3), sow3 = getbitu2(buff, s3 + 18, 8, s3 + 30, 12);
    uint32_t toeLow = getbitu2(buff, s3 + 42, 10, s3 + 60, 5);
    k.i0 = getbits2(buff, s3 + 65, 17, s3 + 90, 15) * P2_31 * SC2RAD;
    k.cic = getbits2(buff, s3 + 105, 7, s3 + 120, 11) * P2_31;
    k.OMGd = getbits2(buff, s3 + 131, 11, s3 + 150, 13) * P2_43 * SC2RAD;
    k.cis = getbits2(buff, s3 + 163, 9, s3 + 180, 9) * P2_31;
    k.idot = getbits2(buff, s3 + 189, 13, s3 + 210, 1) * P2_43 * SC2RAD;
    k.OMG0 = getbits2(buff, s3 + 211, 21, s3 + 240, 11) * P2_31 * SC2RAD;
    k.omg = getbits2(buff, s3 + 251, 11, s3 + 270, 21) * P2_31 * SC2RAD;
    k.toe = merge_two_u(toeHigh, toeLow, 15) * 8.0;

    return frn1 == 1 && frn2 == 2 && frn3 == 3 && sow2 == sow1 + 6 && sow3 == sow2 + 6 && eph->toc == k.toe;
}

bool decode_bds_d2_eph(const uint8_t* buff, BdsEph* eph)
{
    auto page = [](int n) { return (n - 1) * kBdsSubframeBits; };
    Kepler& k = eph->k;
    uint32_t pgn[11] = {0}, sow[11] = {0};
    for (int n = 1; n <= 10; ++n) {
        pgn[n] = getbitu(buff, page(n) + 42, 4);
        sow[n] = getbitu2(buff, page(n) + 18, 8, page(n) + 30, 12);
    }
    int p = page(1);
    eph->satH1 = static_cast<int>(getbitu(buff, p + 46, 1));
    eph->aodc = getbitu(buff, p + 47, 5);
    eph->ura = static_cast<int>(getbitu(buff, p + 60, 4));
    eph->toc = getbitu2(buff, p + 77, 5, p + 90, 12) * 8.0;
    eph->tgd1 = getbits(buff, p + 102, 10) * 0.1e-9;
    eph->tgd2 = getbits(buff, p + 120, 10) * 0.1e-9;
    p = page(3);
    k.af0 = getbits2(buff, p + 100, 12, p + 120, 12) * P2_33;
    int32_t af1High = getbits(buff, p + 132, 4);
    p = page(4);
    uint32_t af1Low = getbitu2(buff, p + 46, 6, p + 60, 12);
    k.af2 = getbits2(buff, p + 72, 10, p + 90, 1) * P2_66;
    eph->aode = getbitu(buff, p + 91, 5);
    k.deln = getbits(buff, p + 96, 16) * P2_43 * SC2RAD;
    int32_t cucHigh = getbits(buff, p + 120, 14);
    p = page(5);
    uint32_t cucLow = getbitu(buff, p + 46, 4);
    k.M0 = getbits3(buff, p + 50, 2, p + 60, 22, p + 90, 8) * P2_31 * SC2RAD;
    k.cus = getbits2(buff, p + 98, 14, p + 120, 4) * P2_31;
    uint32_t eHigh = getbitu(buff, p + 124, 10);
    p = page(6);
    uint32_t eLow = getbitu2(buff, p + 46, 6, p + 60, 16);
    k.sqrtA = getbitu3(buff, p + 76, 6, p + 90, 22, p + 120, 4) * P2_19;
    int32_t cicHigh = getbits(buff, p + 124, 10);
    p = page(7);
    uint32_t cicLow = getbitu2(buff, p + 46, 6, p + 60, 2);
    k.cis = getbits(buff, p + 62, 18) * P2_31;
    k.toe = getbitu2(buff, p + 80, 2, p + 90, 15) * 8.0;
    int32_t i0High = getbits2(buff, p + 105, 7, p + 120, 14);
    p = page(8);
    uint32_t i0Low = getbitu2(buff, p + 46, 6, p + 60, 5);
    k.crc = getbits2(buff, p + 65, 17, p + 90, 1) * P2_6;
    k.crs = getbits(buff, p + 91, 18) * P2_6;
    int32_t omgdHigh = getbits2(buff, p + 109, 3, p + 120, 16);
    p = page(9);
    uint32_t omgdLow = getbitu(buff, p + 46, 5);
    k.OMG0 = getbits3(buff, p + 51, 1, p + 60, 22, p + 90, 9) * P2_31 * SC2RAD;
    int32_t omgHigh = getbits2(buff, p + 99, 13, p + 120, 14);
    p = page(10);
    uint32_t omgLow = getbitu(buff, p + 46, 5);
    k.idot = getbits2(buff, p + 51, 1, p + 60, 13) * P2_43 * SC2RAD;

    k.af1 = merge_two_s(af1High, af1Low, 18) * P2_50;
    k.cuc = merge_two_s(cucHigh, cucLow, 4) * P2_31;
    k.e = merge_two_u(eHigh, eLow, 22) * P2_33;
    k.cic = merge_two_s(cicHigh, cicLow, 8) * P2_31;
    k.i0 = merge_two_s(i0High, i0Low, 11) * P2_31 * SC2RAD;
    k.OMGd = merge_two_s(omgdHigh, omgdLow, 5) * P2_43 * SC2RAD;
    k.omg = merge_two_s(omgHigh, omgLow, 5) * P2_31 * SC2RAD;

    if (pgn[1] != 1) return false;
    for (int n = 3; n <= 10; ++n)
        if (pgn[n] != static_cast<uint32_t>(n)) return false;
    if (sow[3] != sow[1] + 6) return false;
    for (int n = 4; n <= 10; ++n)
        if (sow[n] != sow[n - 1] + 3) return false;
    return eph->toc == k.toe;
}

// Packs the ten 30-bit words of a 40-byte block into subframe `index` of `buff`.
void packBdsBlock(const uint8_t* block, uint8_t* buff, int index)
{
    for (int w = 0; w < 10; ++w) {
        const uint8_t* p = block + 4 * w;
        uint32_t word = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                        (static_cast<uint32_t>(p[2]) << 8) | p[3];
        setbitu(buff, index * kBdsSubframeBits + 30 * w, 30, word & 0x3FFFFFFF);
    }
}

int bdsSubframeId(const uint8_t* block) { return (block[2] >> 4) & 7; }  // bits 17-19 of the first word

// ---- GLONASS strings 1-4 ----

// Position of the field whose most significant bit is string bit `b` in string n.
int gloBit(int n, int b) { return 96 * (n - 1) + 88 - b; }

}  // namespace

int parseGPSRAWEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    return parseLnavLog(log, len, H, nav, false);
}

int parseQZSSRAWEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    return parseLnavLog(log, len, H, nav, true);
}

bool LnavSubframes::store(unsigned long prn, uint32_t id, const uint8_t* subframe)
{
    if (prn < 1 || prn > kMaxPrn || id < 1 || id > 3) return false;
    std::memcpy(frames_[prn] + (id - 1) * kSubframeBytes, subframe, kSubframeBytes);
    have_[prn] = static_cast<uint8_t>(have_[prn] | (1u << (id - 1)));
    return true;
}

const uint8_t* LnavSubframes::complete(unsigned long prn) const
{
    if (prn < 1 || prn > kMaxPrn || have_[prn] != 7) return nullptr;
    return frames_[prn];
}

int parseQZSSRAWSUBFRAME(const uint8_t* log, size_t len, int H, NavFile& nav, LnavSubframes& subframes)
{
    int ok = checkEphemLog(log, len, H, kQzssRawSubframeBody, kCrcFailedText);
    if (ok != 1) return ok;
    const uint8_t* body = log + H;
    unsigned long prn = qzssNumber(U4(body));
    // Subframes 4 and 5 (almanac, ionosphere, UTC) are not needed.
    if (!subframes.store(prn, U4(body + 4), body + 8)) return 0;
    const uint8_t* sf = subframes.complete(prn);
    // Each new subframe tries the set: the record is written once all three
    // belong to one issue (a set in the middle of an issue change waits).
    return sf ? writeLnavRecord(sf, prn, true, true, nav) : 0;
}

int parseBD2RAWEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    int ok = checkEphemLog(log, len, H, kBd2RawEphemBody, kCrcFailedText);
    if (ok != 1) return ok;
    const uint8_t* body = log + H;
    uint32_t prn = U4(body), week = U4(body + 4), sow = U4(body + 8);
    if (prn < 1 || prn > kMaxPrn) return 0;
    const uint8_t* blocks = body + 12;
    bool geo = prn < 6 || prn > 58;
    uint8_t buff[10 * kBdsSubframeBits / 8] = {0};
    BdsEph eph{};
    if (geo) {
        for (int b = 0; b < 3; ++b)
            if (bdsSubframeId(blocks + 40 * b) != 1) return 0;
        for (int b = 0; b < 10; ++b) packBdsBlock(blocks + 40 * b, buff, b);
        if (!decode_bds_d2_eph(buff, &eph)) return 0;
    } else {
        for (int b = 0; b < 3; ++b)
            if (bdsSubframeId(blocks + 40 * b) != b + 1) return 0;
        for (int b = 0; b < 3; ++b) packBdsBlock(blocks + 40 * b, buff, b);
        if (!decode_bds_d1_eph(buff, &eph)) return 0;
    }
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "C%02d", static_cast<int>(prn));
    TimeSpec t;
    bds_to_utc(week, eph.k.toe, &t);  // toc equals toe (checked by the decoders)
    r.epoch = secondsToCalendar(t.sec);
    r.issue.reference = static_cast<double>(t.sec);
    r.issue.issue = eph.aode;
    addKeplerLines(r, eph.aode, eph.k);
    r.addLine({eph.k.idot, 0.0, static_cast<double>(week)}).blank[1] = true;
    r.addLine({get_sv_accuracy(eph.ura), static_cast<double>(eph.satH1), eph.tgd1, eph.tgd2});
    r.addLine({static_cast<double>(sow) - 14.0, static_cast<double>(eph.aodc)});
    return nav.write(r) ? 1 : 0;
}

int parseGLOERAWPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    if (!log || H < 28 || len < static_cast<size_t>(H) + kGloRawFixedBody) return 0;
    uint32_t count = U4(log + H + 16);
    if (count > (len - H - kGloRawFixedBody) / kGloRawStringBytes) return 0;
    int ok = checkEphemLog(log, len, H, kGloRawFixedBody + kGloRawStringBytes * count, kCrcFailedTextGlo);
    if (ok != 1) return ok;
    if (count < 4) return 0;  // strings 1-4 are needed
    const uint8_t* body = log + H;
    long slot = static_cast<long>(U2(body)) - 37;
    if (slot < 1 || slot > kMaxPrn) return 0;
    int freq = static_cast<int>(U2(body + 2)) - 7;
    uint32_t refWeek = U4(body + 8), refMs = U4(body + 12);
    const uint8_t* s = body + 20;

    double tkSeconds = getbitu(s, gloBit(1, 76), 5) * 3600.0 + getbitu(s, gloBit(1, 71), 6) * 60.0 +
                       getbitu(s, gloBit(1, 65), 1) * 30.0;
    double xv = getbitg(s, gloBit(1, 64), 24) * P2_20, xa = getbitg(s, gloBit(1, 40), 5) * P2_30,
           x = getbitg(s, gloBit(1, 35), 27) * P2_11;
    uint32_t bn = getbitu(s, gloBit(2, 80), 3);
    double yv = getbitg(s, gloBit(2, 64), 24) * P2_20, ya = getbitg(s, gloBit(2, 40), 5) * P2_30,
           y = getbitg(s, gloBit(2, 35), 27) * P2_11;
    double gamma = getbitg(s, gloBit(3, 79), 11) * P2_40;
    double zv = getbitg(s, gloBit(3, 64), 24) * P2_20, za = getbitg(s, gloBit(3, 40), 5) * P2_30,
           z = getbitg(s, gloBit(3, 35), 27) * P2_11;
    double tau = getbitg(s, gloBit(4, 80), 22) * P2_30;
    uint32_t age = getbitu(s, gloBit(4, 53), 5);

    // Epoch on UTC; frame time as seconds of the UTC week, tk (Moscow time of
    // day) kept within half a day of the log's reference time.
    gtime_t utc = gpst2utc(gpst2time(static_cast<int>(refWeek), static_cast<double>(refMs / 1000)));
    int utcWeek = 0;
    double utcTow = time2gpst(utc, &utcWeek);
    double tod = std::fmod(utcTow, 86400.0);
    double tof = tkSeconds - 10800.0;
    if (tof < tod - 43200.0)
        tof += 86400.0;
    else if (tof > tod + 43200.0)
        tof -= 86400.0;

    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "R%02d", static_cast<int>(slot));
    r.epoch = secondsToCalendar(utc.time);
    r.issue.reference = static_cast<double>(utc.time);
    r.clock[0] = -tau;
    r.clock[1] = gamma;
    r.clock[2] = utcTow - tod + tof;
    r.addLine({x, xv, xa, static_cast<double>((bn >> 2) & 1)});
    r.addLine({y, yv, ya, static_cast<double>(freq)});
    r.addLine({z, zv, za, static_cast<double>(age)});
    return nav.write(r) ? 1 : 0;
}
