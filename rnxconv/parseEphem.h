// Ephemeris logs to navigation records. Every handler takes the whole log
// (header of H bytes, body, CRC) and the navigation file, and returns 1 when
// its record(s) are in the file (written now, or an issue written before),
// 0 when the log gave none, kEphemBadCrc when the CRC-32 did not match
// (after printing its message).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rengeType.h"

class NavFile;

constexpr int kEphemBadCrc = -1;

// Body bytes (without the CRC) of the fixed-size ephemeris logs.
constexpr size_t kGpsEphemBody = 224;
constexpr size_t kBd2EphemBody = 232;
constexpr size_t kGalEphemBody = 220;
constexpr size_t kGloEphemBody = 144;
constexpr size_t kGpsRawEphemBody = 102;
constexpr size_t kBd2RawEphemBody = 412;
constexpr size_t kGloRawFixedBody = 20;  // ends with the string count M
constexpr size_t kGloRawStringBytes = 12;
constexpr size_t kBdsEphemerisBody = 196;
constexpr size_t kQzssRawSubframeBody = 44;  // PRN, subframe ID, 32-byte subframe field, channel
constexpr size_t kNavicEphemerisBody = 204;

int parseGPSEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseBD2EPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseGALEPHEMERIS(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseGLOEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseGPSRAWEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseQZSSRAWEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseBD2RAWEPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseGLOERAWPHEM(const uint8_t* log, size_t len, int H, NavFile& nav);
// Logs of current receivers: decoded BeiDou ephemeris (1696) and NavIC
// ephemeris (2123). RINEX 3.02 has no system letter for NavIC (and the
// observation file carries no NavIC signal): its logs are checked and left out.
int parseBDSEPHEMERIS(const uint8_t* log, size_t len, int H, NavFile& nav);
int parseNAVICEPHEMERIS(const uint8_t* log, size_t len, int H, NavFile& nav);

// Subframes 1-3 of each satellite's LNAV message, gathered from logs that
// carry one subframe each (QZSS raw subframes, 1330). Bounded: one set per
// two-digit satellite number.
class LnavSubframes {
public:
    static constexpr size_t kSubframeBytes = 30;  // ten 24-bit words
    // Stores subframe `id` (1-3) of satellite `prn`; false for other IDs and numbers.
    bool store(unsigned long prn, uint32_t id, const uint8_t* subframe);
    // Subframes 1, 2, 3 one after the other, or null while one is missing.
    const uint8_t* complete(unsigned long prn) const;

private:
    uint8_t frames_[kMaxPrn + 1][3 * kSubframeBytes] = {};
    uint8_t have_[kMaxPrn + 1] = {};  // bit n-1: subframe n stored
};

int parseQZSSRAWSUBFRAME(const uint8_t* log, size_t len, int H, NavFile& nav, LnavSubframes& subframes);

// Fit interval (hours) from IODC.
int getFiti(uint32_t iodc);
// URA index -> metres, rounded to a whole number; -1 for unknown indices.
double get_sv_accuracy(int uraIndex);
// Galileo SISA index -> metres; -1 for unknown indices.
double spaceAccuracy(int sisa);

// Shared by the handlers: checks the log's size and CRC-32 and prints the
// handler's message on a CRC mismatch. Returns 1 (usable), 0 or kEphemBadCrc.
int checkEphemLog(const uint8_t* log, size_t len, int H, size_t bodyWithoutCrc, const char* crcMessage);

extern const char* const kCrcFailedText;     // GPS, QZSS, BeiDou, Galileo handlers
extern const char* const kCrcFailedTextGlo;  // GLONASS handlers
