// RINEX 3.02 navigation file: header, number format and record layout.
#pragma once
#include <cstdio>

#include "gnssType.h"

constexpr int kNavNumberChars = 18;

// One orbit or clock value as 18 characters (" .mmmmmmmmmmmmD+ee"), NUL-terminated.
void format_and_print(char out[kNavNumberChars + 1], double value);

// The three navigation header lines (version, program, leap seconds).
bool navWriteHeaderConstant(FILE* f, const GNSSDevice& dev);

// One navigation record: a first line with satellite, epoch and three clock
// values, then lines of up to four values ("blank" leaves an 18-blank column).
struct NavLine {
    int count = 0;
    double value[4] = {0, 0, 0, 0};
    bool blank[4] = {false, false, false, false};
};

struct NavRecord {
    char satellite[16] = "";  // system letter and number, e.g. "G05"
    CalTime epoch;
    double clock[3] = {0, 0, 0};
    int lineCount = 0;
    NavLine lines[7];

    // Adds a following line of values.
    NavLine& addLine(std::initializer_list<double> values);
};

// Writes the record whole (one write). False, with nothing written, when the
// epoch's year is outside 0-9999 (no room in the four-digit field); false
// also when the file cannot be written.
bool writeNavRecord(FILE* f, const NavRecord& rec);
