// RINEX 3.02 observation file: header lines and epoch records.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "gnssType.h"
#include "rengeType.h"

// Header lines, each exactly 80 characters and "\n".
using HeaderLines = std::vector<std::string>;

// Header lines 1-10 (version, program, marker, receiver, antenna, position).
void writeHeaderConstant(HeaderLines& lines, const GNSSDevice& dev, const fileBaseConfigInfo& cfg);

// The remaining lines: observation types, interval, first and last epoch,
// phase shifts, GLONASS slots, leap seconds and the device comments.
void writeHeaderVariable(HeaderLines& lines, const ObsBookkeeping& bk, const GNSSDevice& dev);

// Writes the whole header over the placeholder at the start of `f`, keeping
// at most rinex::kObsHeaderLines lines (a line on stderr says when some are left out).
// Returns false when the file cannot be written.
bool writeObsHeader(FILE* f, const GNSSDevice& dev, const fileBaseConfigInfo& cfg, const ObsBookkeeping& bk);

// Appends one epoch record at the current position of `f`.
bool writeObservationData(FILE* f, const satelliteInfo& epoch, const satObsTypeInfo* sysIdentTable);

// Room putFixed3 needs: any double with three decimals, sign and padding.
constexpr int kFixed3MaxChars = 48;
// Writes v exactly as printf's "%*.3f" with the given width (at most 40)
// would, without the terminating NUL; returns the end.
char* putFixed3(char* out, double v, int width);
// The same for a whole number.
char* putInt3(char* out, int v, int width);

// WGS-84 geodetic (degrees, metres) to Earth-centred Cartesian (metres).
void convertGeodeticToEcef(double latDeg, double lonDeg, double h, double* x, double* y, double* z);
