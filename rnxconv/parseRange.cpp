// RANGECMP decoding: one compressed range log becomes one observation epoch.
#include "parseRange.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tool.h"

namespace {

struct SignalRow {
    int sys;
    int code;
    SatInfo info;
};

// System code, signal-type code -> name, RINEX codes, carrier (MHz), phase shift (cycles).
const SignalRow kSignals[] = {
    {0, 0, {"L1 C/A", "C1C L1C D1C S1C", 1575.42, 0}},
    {0, 3, {"L1C pilot", "C1L L1L D1L S1L", 1575.42, 0.25}},
    {0, 6, {"L5 data", "C5I L5I D5I S5I", 1176.45, 0}},
    {0, 9, {"P", "C2P L2P D2P S2P", 1227.6, 0}},
    {0, 11, {"L1C data", "C1S L1S D1S S1S", 1575.42, 0.25}},
    {0, 14, {"L5 pilot", "C5Q L5Q D5Q S5Q", 1176.45, -0.25}},
    {0, 17, {"L2C (L)", "C2L L2L D2L S2L", 1227.6, -0.25}},
    {1, 0, {"L1 C/A", "C1C L1C D1C S1C", 1602.5625, 0}},
    {1, 5, {"L2 C/A", "C2C L2C D2C S2C", 1246.4375, 0}},
    {1, 6, {"G3I", "C3I L3I D3I S3I", 1202.025, 0}},  // G3 is band 3, not L2
    {1, 7, {"G3Q", "C3Q L3Q D3Q S3Q", 1202.025, 0}},
    {2, 0, {"L1 C/A", "C1C L1C D1C S1C", 1575.42, 0}},
    {2, 6, {"L5 (I)", "C5I L5I D5I S5I", 1176.45, 0}},  // RINEX has no SBAS band 2
    {3, 1, {"E1B", "C1B L1B D1B S1B", 1575.42, 0}},
    {3, 2, {"E1C", "C1C L1C D1C S1C", 1575.42, 0.5}},
    {3, 12, {"E5A pilot", "C5Q L5Q D5Q S5Q", 1176.45, -0.25}},
    {3, 17, {"E5B pilot", "C7Q L7Q D7Q S7Q", 1207.14, -0.25}},
    {3, 18, {"E6B", "C6B L6B D6B S6B", 1278.75, 0}},
    {3, 22, {"E6C", "C6C L6C D6C S6C", 1278.75, -0.5}},
    // Types 4-6 are B1I, B2I and B3I of the satellites that broadcast the D2
    // message (GEO): the same signals as types 0, 17 and 21, in the same
    // columns, without a phase shift. B1 is band 1 in RINEX 3.02 (band 2 in
    // 3.01 and from 3.03 on).
    {4, 0, {"B1I", "C1I L1I D1I S1I", 1561.098, 0}},
    {4, 4, {"B1I D2", "C1I L1I D1I S1I", 1561.098, 0}},
    {4, 5, {"B2I D2", "C7I L7I D7I S7I", 1207.14, 0}},
    {4, 6, {"B3I D2", "C6I L6I D6I S6I", 1268.52, 0}},
    {4, 17, {"B2I", "C7I L7I D7I S7I", 1207.14, 0}},
    {4, 21, {"B3I", "C6I L6I D6I S6I", 1268.52, 0}},
    {5, 0, {"L1 C/A", "C1C L1C D1C S1C", 1575.42, 0}},
    {5, 3, {"L1C pilot", "C1L L1L D1L S1L", 1575.42, 0}},
    {5, 6, {"L5 data", "C5I L5I D5I S5I", 1176.45, 0}},
    {5, 11, {"L1C data", "C1S L1S D1S S1S", 1575.42, 0.25}},
    {5, 14, {"L5 pilot", "C5Q L5Q D5Q S5Q", 1176.45, -0.25}},
    {5, 17, {"L2C (L)", "C2L L2L D2L S2L", 1227.6, 0}},
    {5, 27, {"L2C (L)", "C2L L2L D2L S2L", 1227.6, 0}},
};

const SatInfo kUnknown = {"Unknown", "", 0, 0};

const char kSystemLetters[] = "GRSECJ";

// Adds the row's codes to the system's observation types; returns the slot or -1.
int observationSlot(satObsTypeInfo& sys, const SatInfo& row, int* updata)
{
    for (int k = 0; k < sys.num; ++k)
        if (std::strcmp(sys.obs_phase[k].obsType, row.ObservationCodes) == 0) return k;
    if (sys.num >= kSignalSlots) return -1;
    int k = sys.num;
    std::memcpy(sys.obs_phase[k].obsType, row.ObservationCodes, sizeof row.ObservationCodes);
    sys.obs_phase[k].phase = row.phase;
    sys.num = static_cast<uint16_t>(k + 1);
    *updata = 1;
    return k;
}

// Signal-table rows by system code (0-7) and signal-type code (0-31).
struct SignalIndex {
    const SatInfo* row[8][32];
    SignalIndex()
    {
        for (auto& sys : row)
            for (const SatInfo*& r : sys) r = &kUnknown;
        for (const SignalRow& r : kSignals) row[r.sys][r.code] = &r.info;
    }
};

// Observation-type slot of a record's signal; -1 when the system has no room.
int signalSlot(ObsBookkeeping& bk, int sys, int sig, const SatInfo& row, int* updata)
{
    uint8_t& cached = bk.slotOfSignal[sys][sig];
    if (cached == 0) {
        int k = observationSlot(bk.sysIdentTable[sys], row, updata);
        if (k < 0) return -1;
        cached = static_cast<uint8_t>(k + 1);
    }
    return cached - 1;
}

// Sorts the epoch's satellites (compareSatellites) moving each one about
// once: the entries are large, so the order is found on their indices.
void sortSatellites(std::vector<satellitelist>& sats)
{
    // An epoch holds each system's two-digit numbers at most once.
    constexpr size_t kMaxSatellites = kSystems * kMaxPrn;
    const size_t n = sats.size() < kMaxSatellites ? sats.size() : kMaxSatellites;
    uint16_t order[kMaxSatellites];
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint16_t>(i);
    std::sort(order, order + n, [&sats](uint16_t a, uint16_t b) { return compareSatellites(sats[a], sats[b]); });
    // Position j takes the entry now at order[j]: follow each cycle once.
    bool placed[kMaxSatellites] = {};
    for (size_t i = 0; i < n; ++i) {
        if (placed[i] || order[i] == i) continue;
        satellitelist held = sats[i];
        size_t j = i;
        while (order[j] != i) {
            sats[j] = sats[order[j]];
            placed[j] = true;
            j = order[j];
        }
        sats[j] = held;
        placed[j] = true;
    }
}

void noteGlonassSlot(ObsBookkeeping& bk, int slot, int channel)
{
    for (int i = 0; i < bk.GLO_Num; ++i)
        if (bk.GLO_fid[i].id == slot) return;
    if (bk.GLO_Num >= kGloSlots) return;  // the table is full: the slot stays out of the header
    bk.GLO_fid[bk.GLO_Num].id = slot;
    bk.GLO_fid[bk.GLO_Num].num = channel;
    ++bk.GLO_Num;
}

}  // namespace

const SatInfo* getSuppSatSys(int sysCode, int signalCode)
{
    static const SignalIndex index;
    if (sysCode < 0 || sysCode > 7 || signalCode < 0 || signalCode > 31) return &kUnknown;
    return index.row[sysCode][signalCode];
}

double calcWavelength(double psr, double adr, double frequencyMHz)
{
    double lambda = 299.792458 / frequencyMHz;
    double rolls = std::round((psr / lambda + adr) / kAdrRollover);
    return adr - rolls * kAdrRollover;
}

int ADR_SignalStrengths(int cno)
{
    if (cno <= 11) return 1;
    if (cno >= 54) return 9;
    return (cno - 12) / 6 + 2;
}

bool compareSatellites(const satellitelist& a, const satellitelist& b)
{
    if (a.sat_sys[0] != b.sat_sys[0]) return a.sat_sys[0] < b.sat_sys[0];
    return a.PRN < b.PRN;
}

size_t rangeLogLength(int H, uint32_t N)
{
    return static_cast<size_t>(H) + 4 + static_cast<size_t>(kRangeRecordBytes) * N + 4;
}

int parseRANGE(satelliteInfo* out, const uint8_t* log, size_t len, int H, uint32_t N, ObsBookkeeping& bk, int* updata)
{
    if (!log || H < 28 || len < rangeLogLength(H, N) || !logCrcOk(log, rangeLogLength(H, N))) return 0;
    return decodeRange(out, log, len, H, N, bk, updata);
}

int decodeRange(satelliteInfo* out, const uint8_t* log, size_t len, int H, uint32_t N, ObsBookkeeping& bk, int* updata)
{
    if (!out || !log || H < 28 || N == 0 || len < rangeLogLength(H, N)) return 0;

    RangeHeader rh;
    rh.IdleTime = log[12];
    rh.Week = U2(log + 14);
    rh.ms = U4(log + 16);
    rh.BDSOffsetSToGPSS = U2(log + 24);

    out->satellite.clear();
    gps_to_utc(rh.Week, rh.ms, &out->utc_time);
    out->time = secondsToCalendar(out->utc_time.sec);

    // Index of each satellite already stored in this epoch: [system][PRN].
    int16_t index[kSystems][kMaxPrn + 1];
    std::memset(index, 0xFF, sizeof index);

    for (uint32_t i = 0; i < N; ++i) {
        const uint8_t* rec = log + H + 4 + static_cast<size_t>(kRangeRecordBytes) * i;
        uint32_t status = U4(rec);
        int sys = static_cast<int>((status >> 16) & 7);
        int sig = static_cast<int>((status >> 21) & 0x1F);
        const SatInfo* row = getSuppSatSys(sys, sig);
        if (row->ObservationCodes[0] == '\0') continue;

        int prn = rec[17];
        if (prn == 0) continue;
        if (sys == 1) prn -= 37;
        if (sys == 5) prn -= 192;
        if (sys == 2 && prn >= 100) prn -= 100;  // SBAS PRN 120-158 are written S20-S58
        if (prn < 1 || prn > kMaxPrn) continue;  // no two-digit RINEX number

        Rangecmp r;
        r.ADR_valid = static_cast<int16_t>((status >> 10) & 1);
        r.PSR_valid = static_cast<int16_t>((status >> 12) & 1);
        r.sat_sys[0] = kSystemLetters[sys];
        r.Dopplerl = static_cast<double>(hexToSymbolNum(rec + 4, 4, 28)) / 256.0;
        uint64_t psrRaw = (U4(rec + 7) >> 4) | (static_cast<uint64_t>(rec[11]) << 28);
        r.PSR_p = static_cast<double>(psrRaw) / 128.0;
        double adr = static_cast<double>(static_cast<int32_t>(U4(rec + 12))) / 256.0;
        r.ADR_cp = std::fabs(calcWavelength(r.PSR_p, adr, row->frequency)) + row->phase;
        r.lockTime = static_cast<double>(U4(rec + 18) & 0x7FFFF) / 32.0;
        uint16_t w = U2(rec + 20);
        r.C_NO = static_cast<int32_t>((w >> 5) & 0x1F) + 20;
        r.GLONASS_frequencyId = static_cast<int32_t>((w >> 10) & 0x3F) - 7;
        r.ADR_s = static_cast<int16_t>(ADR_SignalStrengths(r.C_NO));
        r.PRN = prn;
        if (sys == 1) noteGlonassSlot(bk, prn, r.GLONASS_frequencyId);

        int k = signalSlot(bk, sys, sig, *row, updata);
        if (k < 0) continue;

        int16_t& at = index[sys][prn];
        if (at < 0) {
            at = static_cast<int16_t>(out->satellite.size());
            satellitelist& s = out->satellite.emplace_back();
            s.sat_sys[0] = kSystemLetters[sys];
            s.PRN = prn;
            s.satType = static_cast<int16_t>(sys);
            *updata = 1;
        }
        out->satellite[static_cast<size_t>(at)].satellite_list[k] = r;
    }

    sortSatellites(out->satellite);
    out->satellitesNum = static_cast<uint16_t>(out->satellite.size());

    headerVars& hv = bk.hdrVars;
    if (!hv.haveFirst) {
        hv.haveFirst = true;
        hv.firstTime = out->time;
        hv.firstUtc = out->utc_time;
    } else {
        // The smallest gap between consecutive epochs; a repeated or earlier
        // epoch is no gap. Seconds and nanoseconds apart: weeks of seconds in
        // nanoseconds would not fit 64 bits.
        int64_t secs = out->utc_time.sec - hv.lastUtc.sec;
        int64_t nsecs = out->utc_time.nsec - hv.lastUtc.nsec;
        if (secs > 0 || (secs == 0 && nsecs > 0)) {
            double gap = static_cast<double>(secs) + static_cast<double>(nsecs) / 1e9;
            if (hv.interval == 0 || gap < hv.interval) hv.interval = gap;
        }
    }
    hv.lastTime = out->time;
    hv.lastUtc = out->utc_time;
    return 1;
}
