// Decoded ephemeris logs (GPSEPHEM, BD2EPHEM, GALEPHEMERIS, GLOEPHEM) to navigation records.
#include "parseEphem.h"

#include <cmath>

#include "dataOutput.h"
#include "gnssType.h"
#include "rengeType.h"
#include "tool.h"

const char* const kCrcFailedText = "验证失败\n";
const char* const kCrcFailedTextGlo = "Verification failed\n";

int checkEphemLog(const uint8_t* log, size_t len, int H, size_t bodyWithoutCrc, const char* crcMessage)
{
    if (!log || H < 28) return 0;
    size_t total = static_cast<size_t>(H) + bodyWithoutCrc + 4;
    if (len < total) return 0;
    if (!logCrcOk(log, total)) {
        std::fputs(crcMessage, stdout);
        return kEphemBadCrc;
    }
    return 1;
}

int getFiti(uint32_t iodc)
{
    if (iodc >= 240 && iodc <= 247) return 8;
    if ((iodc >= 248 && iodc <= 255) || iodc == 496) return 14;
    if ((iodc >= 497 && iodc <= 503) || (iodc >= 1021 && iodc <= 1023)) return 26;
    return 4;
}

double get_sv_accuracy(int uraIndex)
{
    static const double ura[] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144};
    if (uraIndex < 0 || uraIndex > 14) return -1;
    return std::round(ura[uraIndex]);
}

double spaceAccuracy(int sisa)
{
    if (sisa >= 0 && sisa <= 49) return sisa * 0.01;
    if (sisa >= 50 && sisa <= 74) return 0.5 + (sisa - 50) * 0.02;
    if (sisa >= 75 && sisa <= 99) return 1.0 + (sisa - 75) * 0.04;
    if (sisa >= 100 && sisa <= 125) return 2.0 + (sisa - 100) * 0.16;
    return -1;
}

namespace {

double R8(const uint8_t* p) { return Hex_To_Decimal(p, 8); }

bool validSatellite(long n) { return n >= 1 && n <= kMaxPrn; }

void readDoubles(const uint8_t* p, double* const* out, int n)
{
    for (int i = 0; i < n; ++i) *out[i] = R8(p + 8 * i);
}

// Fields that GPSEPHEM and BD2EPHEM share: PRN, time of week, health, the
// two issue numbers (IODE / AODE), the weeks and the sixteen orbit values.
template <typename Ephem>
void readCommonEphem(const uint8_t* b, Ephem& e, uint32_t& issue1, uint32_t& issue2)
{
    e.PRN = U4(b);
    e.Tow = R8(b + 4);
    e.Health = U4(b + 12);
    issue1 = U4(b + 16);
    issue2 = U4(b + 20);
    e.Week = U4(b + 24);
    e.Z_Week = U4(b + 28);
    double* const orbit[] = {&e.Toe, &e.A,   &e.D_N, &e.M0,  &e.Ecc, &e.w,    &e.Cuc, &e.Cus,
                             &e.crc, &e.crs, &e.cic, &e.cis, &e.I0,  &e.IDOT, &e.O0,  &e.Odot};
    readDoubles(b + 32, orbit, 16);
}

GPSEPHEM readGpsEphem(const uint8_t* b)
{
    GPSEPHEM e{};
    readCommonEphem(b, e, e.IODE_1, e.IODE_2);
    e.IODC = U4(b + 160);
    double* const clock[] = {&e.toc, &e.tgd, &e.af0, &e.af1, &e.af2};
    readDoubles(b + 164, clock, 5);
    e.AS = U4(b + 204);
    e.N = R8(b + 208);
    e.URA = R8(b + 216);
    return e;
}

BD2EPHEM readBd2Ephem(const uint8_t* b)
{
    BD2EPHEM e{};
    readCommonEphem(b, e, e.AODE, e.AODE_2);
    e.AODC = U4(b + 160);
    double* const clock[] = {&e.toc, &e.tgd1, &e.tgd2, &e.af0, &e.af1, &e.af2};
    readDoubles(b + 164, clock, 6);
    e.AS = U4(b + 212);
    e.N = R8(b + 216);
    e.URA = R8(b + 224);
    return e;
}

GALEPHEMERIS readGalEphem(const uint8_t* b)
{
    GALEPHEMERIS e{};
    e.SatId = U4(b);
    e.FNAVReceived = U4(b + 4);
    e.INAVReceived = U4(b + 8);
    e.E1BHealth = b[12];
    e.E5aHealth = b[13];
    e.E5bHealth = b[14];
    e.E1BDVS = b[15];
    e.E5aDVS = b[16];
    e.E5bDVS = b[17];
    e.SISA = b[18];
    e.Reserved = b[19];
    e.IODNav = U4(b + 20);
    e.T0e = U4(b + 24);
    double* const orbit[] = {&e.RootA, &e.DeltaN, &e.M0,  &e.Ecc, &e.Omega, &e.Cuc,    &e.Cus,     &e.Crc,
                             &e.Crs,   &e.Cic,    &e.Cis, &e.I0,  &e.IDot,  &e.Omega0, &e.OmegaDot};
    readDoubles(b + 28, orbit, 15);
    e.FNAVT0c = U4(b + 148);
    double* const fnav[] = {&e.FNAVAf0, &e.FNAVAf1, &e.FNAVAf2};
    readDoubles(b + 152, fnav, 3);
    e.INAVT0c = U4(b + 176);
    double* const inav[] = {&e.INAVAf0, &e.INAVAf1, &e.INAVAf2};
    readDoubles(b + 180, inav, 3);
    e.E1E5aBGD = R8(b + 204);
    e.E1E5bBGD = R8(b + 212);
    return e;
}

GLOEPHEM readGloEphem(const uint8_t* b)
{
    GLOEPHEM e{};
    e.sloto = U2(b);
    e.freqo = U2(b + 2);
    e.satType = U2(b + 4);
    e.eWeek = U2(b + 6);
    e.eTime = U4(b + 8);
    e.tOffset = U4(b + 12);
    e.Nt = U2(b + 16);
    e.issue = U4(b + 20);
    e.healtha = U4(b + 24);
    double* const v[] = {&e.posx,   &e.posy,   &e.posz,   &e.velx,  &e.vely,        &e.velz,
                         &e.LSaccX, &e.LSaccY, &e.LSaccZ, &e.tau_n, &e.delta_tau_n, &e.gamma};
    readDoubles(b + 28, v, 12);
    e.Tk = U4(b + 124);
    e.P = U4(b + 128);
    e.Ft = U4(b + 132);
    e.age = U4(b + 136);
    e.Flags = U4(b + 140);
    return e;
}

BDSEPHEMERIS readBdsEphemeris(const uint8_t* b)
{
    BDSEPHEMERIS e{};
    e.PRN = U4(b);
    e.Week = U4(b + 4);
    e.URA = R8(b + 8);
    e.Health1 = U4(b + 16);
    e.Tgd1 = R8(b + 20);
    e.Tgd2 = R8(b + 28);
    e.AODC = U4(b + 36);
    e.Toc = U4(b + 40);
    double* const clock[] = {&e.A0, &e.A1, &e.A2};
    readDoubles(b + 44, clock, 3);
    e.AODE = U4(b + 68);
    e.Toe = U4(b + 72);
    double* const orbit[] = {&e.RootA, &e.Ecc, &e.Omega, &e.DeltaN, &e.M0,  &e.Omega0, &e.OmegaDot, &e.I0,
                             &e.IDot,  &e.Cuc, &e.Cus,   &e.Crc,    &e.Crs, &e.Cic,    &e.Cis};
    readDoubles(b + 76, orbit, 15);
    return e;
}

double safeSqrt(double v) { return v >= 0 ? std::sqrt(v) : 0.0; }

NavIssue issueAt(gtime_t reference, uint32_t issue)
{
    NavIssue i;
    i.reference = static_cast<double>(reference.time) + reference.sec;
    i.issue = issue;
    return i;
}

}  // namespace

int parseGPSEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    int ok = checkEphemLog(log, len, H, kGpsEphemBody, kCrcFailedText);
    if (ok != 1) return ok;
    GPSEPHEM e = readGpsEphem(log + H);
    if (!validSatellite(e.PRN)) return 0;
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "G%02lu", static_cast<unsigned long>(e.PRN));
    int week = static_cast<int>(e.Week);
    r.epoch = secondsToCalendar(gpst2time(static_cast<int>(clockWeek(week, e.toc, e.Toe)), e.toc).time);
    r.issue = issueAt(gpst2time(week, e.Toe), e.IODE_1);
    r.clock[0] = e.af0;
    r.clock[1] = e.af1;
    r.clock[2] = e.af2;
    r.addLine({static_cast<double>(e.IODE_1), e.crs, e.D_N, e.M0});
    r.addLine({e.Cuc, e.Ecc, e.Cus, safeSqrt(e.A)});
    r.addLine({e.Toe, e.cic, e.O0, e.cis});
    r.addLine({e.I0, e.crc, e.w, e.Odot});
    r.addLine({e.IDOT, 0.0, static_cast<double>(e.Week), 0.0});
    r.addLine({safeSqrt(e.URA), static_cast<double>(e.Health), e.tgd, static_cast<double>(e.IODC)});
    r.addLine({e.Tow, static_cast<double>(getFiti(e.IODC))});
    return nav.write(r) ? 1 : 0;
}

int parseBD2EPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    int ok = checkEphemLog(log, len, H, kBd2EphemBody, kCrcFailedText);
    if (ok != 1) return ok;
    BD2EPHEM e = readBd2Ephem(log + H);
    if (!validSatellite(e.PRN)) return 0;
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "C%02lu", static_cast<unsigned long>(e.PRN));
    int64_t week = static_cast<int64_t>(e.Z_Week) - 1356;
    TimeSpec t;
    bds_to_utc(clockWeek(week, e.toc, e.Toe), e.toc, &t);
    r.epoch = secondsToCalendar(t.sec);
    bds_to_utc(week, e.Toe, &t);
    r.issue.reference = static_cast<double>(t.sec);
    r.issue.issue = e.AODE;
    r.clock[0] = e.af0;
    r.clock[1] = e.af1;
    r.clock[2] = e.af2;
    r.addLine({static_cast<double>(e.AODE), e.crs, e.D_N, e.M0});
    r.addLine({e.Cuc, e.Ecc, e.Cus, safeSqrt(e.A)});
    r.addLine({e.Toe, e.cic, e.O0, e.cis});
    r.addLine({e.I0, e.crc, e.w, e.Odot});
    r.addLine({e.IDOT, 0.0, static_cast<double>(static_cast<int64_t>(e.Week) - 1356)}).blank[1] = true;
    r.addLine({safeSqrt(e.URA), static_cast<double>(e.Health), e.tgd1, e.tgd2});
    r.addLine({e.Tow, static_cast<double>(e.AODC)});
    return nav.write(r) ? 1 : 0;
}

int parseGALEPHEMERIS(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    int ok = checkEphemLog(log, len, H, kGalEphemBody, kCrcFailedText);
    if (ok != 1) return ok;
    GALEPHEMERIS e = readGalEphem(log + H);
    if (!validSatellite(e.SatId)) return 0;
    uint16_t gpsWeek = U2(log + 14);
    uint32_t headerMs = U4(log + 16);
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "E%02lu", static_cast<unsigned long>(e.SatId));
    int64_t galWeek = static_cast<int64_t>(gpsWeek) - 1024;
    TimeSpec t;
    galTimeToUTC(galWeek, e.T0e, &t);
    r.issue.reference = static_cast<double>(t.sec);
    r.issue.issue = e.IODNav;
    // F/NAV and I/NAV each have their own clock reference time.
    auto clockEpoch = [&](uint32_t toc) {
        TimeSpec c;
        galTimeToUTC(clockWeek(galWeek, toc, e.T0e), toc, &c);
        return secondsToCalendar(c.sec);
    };
    r.addLine({static_cast<double>(e.IODNav), e.Crs, e.DeltaN, e.M0});
    r.addLine({e.Cuc, e.Ecc, e.Cus, e.RootA});
    r.addLine({static_cast<double>(e.T0e), e.Cic, e.Omega0, e.Cis});
    r.addLine({e.I0, e.Crc, e.Omega, e.OmegaDot});
    NavLine& sources = r.addLine({e.IDot, 0.0, static_cast<double>(gpsWeek)});
    NavLine& health = r.addLine({spaceAccuracy(e.SISA), 0.0, e.E1E5aBGD, 0.0});
    r.addLine({static_cast<double>(headerMs / 1000)});
    if (e.FNAVReceived == 1) {
        r.clock[0] = e.FNAVAf0;
        r.clock[1] = e.FNAVAf1;
        r.clock[2] = e.FNAVAf2;
        sources.value[1] = 258;
        r.issue.source = 258;
        r.epoch = clockEpoch(e.FNAVT0c);
        health.value[1] = e.E5aHealth * 16.0 + e.E5aDVS * 8.0;
        health.value[3] = 0.0;
        if (!nav.write(r)) return 0;
    }
    if (e.INAVReceived == 1) {
        r.clock[0] = e.INAVAf0;
        r.clock[1] = e.INAVAf1;
        r.clock[2] = e.INAVAf2;
        sources.value[1] = 512;
        r.issue.source = 512;
        r.epoch = clockEpoch(e.INAVT0c);
        health.value[1] = e.E5bHealth * 128.0 + e.E5bDVS * 64.0 + e.E1BHealth * 2.0 + e.E1BDVS;
        health.value[3] = e.E1E5bBGD;
        if (!nav.write(r)) return 0;
    }
    return 1;
}

int parseGLOEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    int ok = checkEphemLog(log, len, H, kGloEphemBody, kCrcFailedTextGlo);
    if (ok != 1) return ok;
    GLOEPHEM e = readGloEphem(log + H);
    long slot = static_cast<long>(e.sloto) - 37;
    if (!validSatellite(slot)) return 0;
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "R%02d", static_cast<int>(slot));
    // The epoch on UTC: the GPS time of the log less the leap seconds then in force.
    gtime_t gps = gpst2time(e.eWeek, static_cast<double>(e.eTime / 1000));
    gtime_t utc = gpst2utc(gps);
    r.epoch = secondsToCalendar(utc.time);
    r.issue.reference = static_cast<double>(utc.time);
    // Frame time: tk of the GLONASS day moved to the GPS day of the log, kept
    // within half a day of it, then on UTC like the epoch.
    double tow = static_cast<double>(e.eTime / 1000);
    double tof = static_cast<double>(e.eTime / 86400000) * 86400.0 + e.Tk - static_cast<double>(e.tOffset);
    if (tof < tow - 43200.0)
        tof += 86400.0;
    else if (tof > tow + 43200.0)
        tof -= 86400.0;
    tof -= gpsLeapSeconds(gps);
    r.clock[0] = -e.tau_n;
    r.clock[1] = e.gamma;
    r.clock[2] = tof;
    double health = (e.healtha >> 2) & 1;
    r.addLine({e.posx / 1000.0, e.velx / 1000.0, e.LSaccX / 1000.0, health});
    r.addLine({e.posy / 1000.0, e.vely / 1000.0, e.LSaccY / 1000.0, static_cast<double>(e.freqo) - 7.0});
    r.addLine({e.posz / 1000.0, e.velz / 1000.0, e.LSaccZ / 1000.0, static_cast<double>(e.age)});
    return nav.write(r) ? 1 : 0;
}

int parseBDSEPHEMERIS(const uint8_t* log, size_t len, int H, NavFile& nav)
{
    int ok = checkEphemLog(log, len, H, kBdsEphemerisBody, kCrcFailedText);
    if (ok != 1) return ok;
    BDSEPHEMERIS e = readBdsEphemeris(log + H);
    if (!validSatellite(e.PRN)) return 0;
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "C%02lu", static_cast<unsigned long>(e.PRN));
    const int64_t week = e.Week;  // BeiDou week
    TimeSpec t;
    bds_to_utc(clockWeek(week, e.Toc, e.Toe), e.Toc, &t);
    r.epoch = secondsToCalendar(t.sec);
    bds_to_utc(week, e.Toe, &t);
    r.issue.reference = static_cast<double>(t.sec);
    r.issue.issue = e.AODE;
    // Transmission time: the log's time (GPS) on BeiDou time, in seconds of
    // the record's week (negative or beyond a week when it lies in another).
    TimeSpec logTime, weekStart;
    gps_to_utc(U2(log + 14), U4(log + 16), &logTime);
    bds_to_utc(week, 0, &weekStart);
    double transmission = static_cast<double>(logTime.sec - weekStart.sec) - 14.0 + logTime.nsec / 1e9;
    r.clock[0] = e.A0;
    r.clock[1] = e.A1;
    r.clock[2] = e.A2;
    r.addLine({static_cast<double>(e.AODE), e.Crs, e.DeltaN, e.M0});
    r.addLine({e.Cuc, e.Ecc, e.Cus, e.RootA});
    r.addLine({static_cast<double>(e.Toe), e.Cic, e.Omega0, e.Cis});
    r.addLine({e.I0, e.Crc, e.Omega, e.OmegaDot});
    r.addLine({e.IDot, 0.0, static_cast<double>(week)}).blank[1] = true;
    r.addLine({e.URA, static_cast<double>(e.Health1 & 1), e.Tgd1, e.Tgd2});
    r.addLine({transmission, static_cast<double>(e.AODC)});
    return nav.write(r) ? 1 : 0;
}

int parseNAVICEPHEMERIS(const uint8_t* log, size_t len, int H, NavFile&)
{
    int ok = checkEphemLog(log, len, H, kNavicEphemerisBody, kCrcFailedText);
    return ok == 1 ? 0 : ok;
}
