// RANGECMP decoding: one compressed range log becomes one observation epoch.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rengeType.h"

constexpr int kRangeRecordBytes = 24;
constexpr double kAdrRollover = 8388608.0;  // cycles

// Signal-table row for a system code and signal-type code; the row named
// "Unknown" (empty codes) for every pair that has none.
const SatInfo* getSuppSatSys(int sysCode, int signalCode);

// Carrier phase with the accumulated-Doppler roll-over removed (cycles).
double calcWavelength(double psr, double adr, double frequencyMHz);

// Signal strength indicator 1-9 from C/No in dB-Hz.
int ADR_SignalStrengths(int cno);

// Satellite order of an epoch: system letter, then PRN.
bool compareSatellites(const satellitelist& a, const satellitelist& b);

// Decodes one RANGECMP log (header of H bytes, count N, N records, CRC) into
// `out`. Returns 1 when an epoch was produced, 0 when the log is rejected.
// Sets *updata to 1 when the epoch changes what the observation header shows.
int parseRANGE(satelliteInfo* out, const uint8_t* log, size_t len, int H, uint32_t N, ObsBookkeeping& bk, int* updata);

// The same for a log whose CRC-32 the caller has already checked.
int decodeRange(satelliteInfo* out, const uint8_t* log, size_t len, int H, uint32_t N, ObsBookkeeping& bk, int* updata);
