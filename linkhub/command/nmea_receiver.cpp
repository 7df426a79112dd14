// GGA, GSA, GSV and GST into ReceiverView. Each sentence is checked whole
// (checksum, field count, every number it needs) before the record takes
// anything from it, so a garbled sentence never shows half.
#include "nmea_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "state/receiver_view.h"

namespace {

constexpr size_t kMaxFields = 24;

struct Field {
    const char* p;
    size_t n;
    bool empty() const { return n == 0; }
};

struct Sentence {
    char talker[3];
    char type[4];
    Field f[kMaxFields];
    size_t count;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "$TTSSS,...*hh": checksum good and split into fields (field 0 is the
// address). False for anything else.
bool parse_sentence(const char* line, size_t length, Sentence& s) {
    if (length < 10 || line[0] != '$') return false;
    const void* star_at = std::memchr(line, '*', length);
    if (!star_at) return false;
    const size_t star = static_cast<size_t>(static_cast<const char*>(star_at) - line);
    if (star + 3 > length) return false;
    const int hi = hex_digit(line[star + 1]), lo = hex_digit(line[star + 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    if (sum != static_cast<unsigned>(hi * 16 + lo)) return false;
    s.count = 0;
    size_t start = 1;
    for (size_t i = 1; i <= star; ++i) {
        if (i == star || line[i] == ',') {
            if (s.count == kMaxFields) return false;
            s.f[s.count++] = Field{line + start, i - start};
            start = i + 1;
        }
    }
    if (s.f[0].n != 5) return false;
    std::memcpy(s.talker, s.f[0].p, 2);
    s.talker[2] = '\0';
    std::memcpy(s.type, s.f[0].p + 2, 3);
    s.type[3] = '\0';
    return true;
}

// The whole field as a number (no sign for unsigned reads); false when
// empty, too long or not entirely a number.
bool to_double(const Field& f, double& out) {
    char buf[24];
    if (f.empty() || f.n >= sizeof buf) return false;
    std::memcpy(buf, f.p, f.n);
    buf[f.n] = '\0';
    char* end = nullptr;
    out = std::strtod(buf, &end);
    return end == buf + f.n && out == out;  // NaN is no number
}

bool to_int(const Field& f, long lo, long hi, long& out) {
    if (f.empty() || f.n > 6) return false;
    long v = 0;
    size_t i = 0;
    const bool neg = f.p[0] == '-';
    if (neg) ++i;
    if (i == f.n) return false;
    for (; i < f.n; ++i) {
        if (f.p[i] < '0' || f.p[i] > '9') return false;
        v = v * 10 + (f.p[i] - '0');
    }
    out = neg ? -v : v;
    return out >= lo && out <= hi;
}

// An optional integer field: empty gives `none`.
bool to_int_or(const Field& f, long lo, long hi, long none, long& out) {
    if (f.empty()) {
        out = none;
        return true;
    }
    return to_int(f, lo, hi, out);
}

// ddmm.mmmm / dddmm.mmmm with its hemisphere letter.
bool to_degrees(const Field& value, const Field& hemi, bool latitude, double& out) {
    double v;
    if (!to_double(value, v) || v < 0 || hemi.n != 1) return false;
    const char h = hemi.p[0];
    if (latitude ? (h != 'N' && h != 'S') : (h != 'E' && h != 'W')) return false;
    const double deg = static_cast<double>(static_cast<long>(v / 100.0));
    const double minutes = v - deg * 100.0;
    if (minutes >= 60.0 || deg > (latitude ? 90.0 : 180.0)) return false;
    out = deg + minutes / 60.0;
    if (h == 'S' || h == 'W') out = -out;
    return true;
}

// hhmmss[.ss] to "hh:mm:ss.ss".
bool to_time(const Field& f, char (&out)[12]) {
    if (f.n < 6 || f.n > 10) return false;
    for (size_t i = 0; i < f.n; ++i)
        if (!((f.p[i] >= '0' && f.p[i] <= '9') || (i == 6 && f.p[i] == '.'))) return false;
    if (f.n > 6 && f.p[6] != '.') return false;
    const int h = (f.p[0] - '0') * 10 + (f.p[1] - '0'), m = (f.p[2] - '0') * 10 + (f.p[3] - '0'),
              sec = (f.p[4] - '0') * 10 + (f.p[5] - '0');
    if (h > 23 || m > 59 || sec > 60) return false;
    size_t k = 0;
    for (size_t i = 0; i < f.n && k + 1 < sizeof out; ++i) {
        if (i == 2 || i == 4) out[k++] = ':';
        out[k++] = f.p[i];
    }
    out[k] = '\0';
    return true;
}

bool system_of_talker(const char* talker, GnssSystem& out) {
    static const struct {
        const char* talker;
        GnssSystem system;
    } kTalkers[] = {{"GP", GnssSystem::GPS},    {"GL", GnssSystem::GLONASS}, {"GA", GnssSystem::Galileo},
                    {"GB", GnssSystem::BeiDou}, {"BD", GnssSystem::BeiDou},  {"GQ", GnssSystem::QZSS},
                    {"GI", GnssSystem::NavIC}};
    for (const auto& t : kTalkers)
        if (std::strcmp(t.talker, talker) == 0) {
            out = t.system;
            return true;
        }
    return false;
}

// ---- GGA

// Every GGA with a good checksum starts an epoch: the GSA sentences that
// follow it belong together.
uint32_t g_epoch;

void note_fix(ReceiverView_t& v, uint8_t quality, int64_t now_ms) {
    if (v.history_count > 0) {
        FixSegment& last = v.history[v.history_newest];
        if (last.quality == quality && now_ms - last.to_ms <= kPositionStaleMs && now_ms >= last.to_ms) {
            last.to_ms = now_ms;
            return;
        }
        v.history_newest = (v.history_newest + 1) % kFixHistorySize;
    }
    if (v.history_count < kFixHistorySize) ++v.history_count;
    v.history[v.history_newest] = FixSegment{quality, now_ms, now_ms};
}

void take_gga(const Sentence& s, int64_t now_ms) {
    // time, latitude, N/S, longitude, E/W, quality, satellites, HDOP,
    // altitude, M, separation, M, age, station
    ++g_epoch;
    if (s.count < 15) return;
    char utc[12];
    long quality, sats, station;
    if (!to_time(s.f[1], utc) || s.f[6].n != 1 || !to_int(s.f[6], 0, 9, quality) || !to_int(s.f[7], 0, 99, sats) ||
        !to_int_or(s.f[14], 0, 4095, -1, station))
        return;
    double lat = 0, lon = 0, hdop = 0, alt = 0, sep = 0, age = 0;
    const bool has_pos = !s.f[2].empty() || !s.f[4].empty();
    // a solution must say where it is; "no fix" may leave it out
    if ((has_pos || quality != 0) && !(to_degrees(s.f[2], s.f[3], true, lat) && to_degrees(s.f[4], s.f[5], false, lon)))
        return;
    if (!s.f[8].empty() && !(to_double(s.f[8], hdop) && hdop >= 0)) return;
    if (!s.f[9].empty() && !to_double(s.f[9], alt)) return;
    if (!s.f[11].empty() && !to_double(s.f[11], sep)) return;
    if (!s.f[13].empty() && !(to_double(s.f[13], age) && age >= 0)) return;

    ReceiverView_t& v = ReceiverView;
    v.position_ms = now_ms;
    v.quality = static_cast<uint8_t>(quality);
    v.satellites_used = static_cast<uint8_t>(sats);
    std::memcpy(v.utc_time, utc, sizeof utc);
    v.has_position = has_pos;
    v.latitude = lat;
    v.longitude = lon;
    v.has_hdop = !s.f[8].empty();
    v.hdop = static_cast<float>(hdop);
    v.has_height = !s.f[9].empty();
    v.height = alt;
    v.geoid_separation = sep;
    v.has_diff_age = !s.f[13].empty();
    v.diff_age_s = static_cast<float>(age);
    v.has_station = station >= 0;
    v.station_id = static_cast<uint16_t>(station >= 0 ? station : 0);
    note_fix(v, v.quality, now_ms);
}

// ---- GSA

uint32_t g_used_epoch[kGnssSystemCount];

// NMEA 4.10 system ids of GSA field 18.
bool system_of_id(long id, GnssSystem& out) {
    static const GnssSystem kIds[] = {GnssSystem::GPS,    GnssSystem::GLONASS, GnssSystem::Galileo,
                                      GnssSystem::BeiDou, GnssSystem::QZSS,    GnssSystem::NavIC};
    if (id < 1 || id > 6) return false;
    out = kIds[id - 1];
    return true;
}

void take_gsa(const Sentence& s, int64_t now_ms) {
    // mode, fix type, 12 satellite numbers, PDOP, HDOP, VDOP[, system id]
    if (s.count < 18) return;
    long fix_type;
    if (s.f[1].n != 1 || (s.f[1].p[0] != 'A' && s.f[1].p[0] != 'M') || !to_int(s.f[2], 1, 3, fix_type)) return;
    long prns[12];
    size_t n = 0;
    for (size_t i = 3; i < 15; ++i) {
        if (s.f[i].empty()) continue;
        if (!to_int(s.f[i], 1, 999, prns[n])) return;
        ++n;
    }
    GnssSystem sys;
    long id;
    if (s.count > 18 && !s.f[18].empty()) {
        if (!to_int(s.f[18], 0, 99, id) || !system_of_id(id, sys)) return;
    } else if (!system_of_talker(s.talker, sys)) {
        // "GN" without a system id: GPS numbers 1-32, GLONASS 65-96
        if (n == 0) return;
        if (prns[0] <= 32)
            sys = GnssSystem::GPS;
        else if (prns[0] >= 65 && prns[0] <= 96)
            sys = GnssSystem::GLONASS;
        else
            return;
    }
    const size_t k = static_cast<size_t>(sys);
    SystemSky& sky = ReceiverView.sky[k];
    // a system with more than 12 satellites in use takes several sentences
    // in one epoch
    if (g_used_epoch[k] != g_epoch) sky.used_count = 0;
    g_used_epoch[k] = g_epoch;
    for (size_t i = 0; i < n; ++i) {
        bool known = false;
        for (size_t j = 0; j < sky.used_count; ++j) known = known || sky.used[j] == prns[i];
        if (!known && sky.used_count < kUsedPerSystem) sky.used[sky.used_count++] = static_cast<uint16_t>(prns[i]);
    }
    sky.used_ms = now_ms;
}

// ---- GSV

struct GsvCycle {
    bool open;
    long total, next, in_view, signal;
    uint8_t kept;
    SatInView sats[kSatsPerSystem];
};
GsvCycle g_cycle[kGnssSystemCount];

void take_gsv(const Sentence& s, int64_t now_ms) {
    GnssSystem sys;
    if (!system_of_talker(s.talker, sys) || s.count < 4) return;
    GsvCycle& c = g_cycle[static_cast<size_t>(sys)];
    long total, number, in_view;
    if (!to_int(s.f[1], 1, 9, total) || !to_int(s.f[2], 1, total, number) || !to_int(s.f[3], 0, 99, in_view)) {
        c.open = false;
        return;
    }
    const long groups = std::min(4L, std::max(0L, in_view - (number - 1) * 4));
    const size_t fields = 4 + static_cast<size_t>(groups) * 4;
    long signal = 0;
    // NMEA 4.10 adds the signal id as the last field
    if (s.count == fields + 1) {
        if (!to_int(s.f[fields], 0, 15, signal)) return;
    } else if (s.count != fields) {
        c.open = false;
        return;
    }
    if (number == 1) c = GsvCycle{true, total, 1, in_view, signal, 0, {}};
    if (!c.open || c.total != total || c.next != number || c.in_view != in_view || c.signal != signal) {
        c.open = false;
        return;
    }
    SatInView got[4];
    for (long g = 0; g < groups; ++g) {
        const Field* q = &s.f[4 + g * 4];
        long prn, el, az, snr;
        if (!to_int(q[0], 1, 999, prn) || !to_int_or(q[1], -90, 90, kSatNotGiven, el) ||
            !to_int_or(q[2], 0, 359, kSatNotGiven, az) || !to_int_or(q[3], 0, 99, kSatNotGiven, snr)) {
            c.open = false;
            return;
        }
        got[g] = SatInView{static_cast<uint16_t>(prn), static_cast<int16_t>(el), static_cast<int16_t>(az),
                           static_cast<int16_t>(snr)};
    }
    for (long g = 0; g < groups && c.kept < kSatsPerSystem; ++g) c.sats[c.kept++] = got[g];
    if (number < total) {
        ++c.next;
        return;
    }
    c.open = false;
    SystemSky& sky = ReceiverView.sky[static_cast<size_t>(sys)];
    // One signal's cycles are kept per system (a board that reports L1 and
    // L5 sends a cycle of each): the first one seen, until it stops.
    const bool current = sky.view_ms != 0 && now_ms - sky.view_ms <= kSkyStaleMs;
    if (current && sky.signal_id != signal) return;
    sky.signal_id = static_cast<uint8_t>(signal);
    sky.in_view = static_cast<uint8_t>(in_view);
    sky.kept = c.kept;
    std::memcpy(sky.sats, c.sats, sizeof sky.sats);
    sky.view_ms = now_ms;
}

// ---- GST

void take_gst(const Sentence& s, int64_t now_ms) {
    // time, rms, semi-major, semi-minor, orientation, sd latitude,
    // sd longitude, sd altitude
    if (s.count < 9) return;
    double sd[3];
    for (size_t i = 0; i < 3; ++i)
        if (!to_double(s.f[6 + i], sd[i]) || sd[i] < 0) return;
    ReceiverView_t& v = ReceiverView;
    v.sd_latitude = static_cast<float>(sd[0]);
    v.sd_longitude = static_cast<float>(sd[1]);
    v.sd_height = static_cast<float>(sd[2]);
    v.deviation_ms = now_ms;
}

}  // namespace

void Process_Receiver_NMEA(const char* line, uint32_t length, int64_t now_ms) {
    Sentence s;
    if (!parse_sentence(line, length, s)) return;
    if (std::strcmp(s.type, "GGA") == 0)
        take_gga(s, now_ms);
    else if (std::strcmp(s.type, "GSA") == 0)
        take_gsa(s, now_ms);
    else if (std::strcmp(s.type, "GSV") == 0)
        take_gsv(s, now_ms);
    else if (std::strcmp(s.type, "GST") == 0)
        take_gst(s, now_ms);
}

void ResetReceiverDecoding() {
    g_epoch = 0;
    std::memset(g_used_epoch, 0, sizeof g_used_epoch);
    for (GsvCycle& c : g_cycle) c = GsvCycle{};
}
