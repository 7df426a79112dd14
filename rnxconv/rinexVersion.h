// RINEX version and program names written into the output headers.
#pragma once

namespace rinex {
constexpr double kVersion = 3.02;
constexpr const char* kObsProgram = "rnxconv";
constexpr const char* kNavProgram = "rnxconvnav";
constexpr const char* kLeapSecondsLine =
    "    18                  GPS                                 LEAP SECONDS        \n";
constexpr int kLineBytes = 81;       // 80 characters and the newline
constexpr int kObsHeaderLines = 63;  // room in the observation header placeholder
constexpr int kNavHeaderLines = 15;  // room in the navigation header placeholder
}  // namespace rinex
