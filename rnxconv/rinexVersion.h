// RINEX version and program names written into the output headers.
#pragma once
#include <cstdio>
#include <string>

namespace rinex {
constexpr double kVersion = 3.02;
constexpr const char* kObsProgram = "rnxconv";
constexpr const char* kNavProgram = "rnxconvnav";
constexpr int kLineBytes = 81;       // 80 characters and the newline
constexpr int kObsHeaderLines = 63;  // room in the observation header placeholder
constexpr int kNavHeaderLines = 15;  // room in the navigation header placeholder

// The LEAP SECONDS header line (GPS minus UTC, on the GPS time system).
inline std::string leapSecondsLine(int leapSeconds)
{
    char buf[2 * kLineBytes];
    std::snprintf(buf, sizeof buf, "%6d%18sGPS%33sLEAP SECONDS        \n", leapSeconds, "", "");
    return buf;
}
}  // namespace rinex
