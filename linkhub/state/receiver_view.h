// What the board's own NMEA says about its solution and its sky: the
// position with its quality and precision (GGA, GST), the satellites in view
// (GSV) and in use (GSA) per system, and the solution type over the last
// hour. Kept for the web page; the position store of the time and account
// code is NMEADATA (nmea_data.h), which this does not replace.
//
// Writer: the command layer (nmea_receiver.cpp), on the main loop, from the
// lines the line assembler has already put together. Reader: the web status
// route, on the main loop. So the fields are plain.
//
// Only sentences with a good checksum and every field they need change the
// record; stamps are the program's monotonic milliseconds (0: never).
#pragma once

#include <cstddef>
#include <cstdint>

enum class GnssSystem : uint8_t { GPS, GLONASS, Galileo, BeiDou, QZSS, NavIC, Count };
constexpr size_t kGnssSystemCount = static_cast<size_t>(GnssSystem::Count);

// A board tracks at most a few dozen satellites of one system; more in one
// GSV cycle are not kept.
constexpr size_t kSatsPerSystem = 40;
// GSA lists at most 12 satellites per sentence; a board may send several
// sentences of one system in an epoch.
constexpr size_t kUsedPerSystem = 40;
// Solution-type changes kept: an hour of a fix that changes every 15 s.
constexpr size_t kFixHistorySize = 256;

// A GSV field left empty (an azimuth not known yet, a satellite not tracked).
constexpr int16_t kSatNotGiven = INT16_MIN;

struct SatInView {
    uint16_t prn;
    int16_t elevation;  // degrees
    int16_t azimuth;    // degrees
    int16_t snr;        // dB-Hz
};

struct SystemSky {
    int64_t view_ms;    // last complete GSV cycle
    uint8_t signal_id;  // the signal whose cycles are kept (0: none given)
    uint8_t in_view;    // satellites the cycle announced
    uint8_t kept;       // of them in sats[]
    SatInView sats[kSatsPerSystem];
    int64_t used_ms;  // last GSA epoch of this system
    uint8_t used_count;
    uint16_t used[kUsedPerSystem];
};

// One stretch of epochs with the same GGA quality, without a gap longer
// than the position's stale limit.
struct FixSegment {
    uint8_t quality;
    int64_t from_ms;
    int64_t to_ms;
};

struct ReceiverView_t {
    // GGA
    int64_t position_ms;
    uint8_t quality;  // GGA field 6, 0..9
    uint8_t satellites_used;
    bool has_hdop;
    float hdop;
    bool has_position;  // latitude/longitude given
    double latitude;    // degrees, north positive
    double longitude;   // degrees, east positive
    bool has_height;
    double height;  // metres above mean sea level
    double geoid_separation;
    bool has_diff_age;
    float diff_age_s;
    bool has_station;
    uint16_t station_id;
    char utc_time[12];  // "hh:mm:ss.ss" of the position
    // GST
    int64_t deviation_ms;
    float sd_latitude;  // metres
    float sd_longitude;
    float sd_height;
    // GSV, GSA
    SystemSky sky[kGnssSystemCount];
    // solution type, oldest first in ring order
    FixSegment history[kFixHistorySize];
    size_t history_count;
    size_t history_newest;
};

extern ReceiverView_t ReceiverView;

// A position older than this is stale (the board prints GGA at 1 Hz or
// faster). Boards often print the sky more slowly: a system's satellites
// are shown until its report is this old.
constexpr int64_t kPositionStaleMs = 5000;
constexpr int64_t kSkyStaleMs = 15000;

// "GPS", "GLONASS", ...
const char* gnss_system_name(GnssSystem s);
