// RINEX 3.02 navigation file: header, number format and record layout.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gnssType.h"

constexpr int kNavNumberChars = 18;

// One orbit or clock value as 18 characters (" .mmmmmmmmmmmmD+ee"), NUL-terminated.
void format_and_print(char out[kNavNumberChars + 1], double value);

// The three navigation header lines (version, program, leap seconds).
bool navWriteHeaderConstant(FILE* f, const GNSSDevice& dev, int leapSeconds);

// One navigation record: a first line with satellite, epoch and three clock
// values, then lines of up to four values ("blank" leaves an 18-blank column).
struct NavLine {
    int count = 0;
    double value[4] = {0, 0, 0, 0};
    bool blank[4] = {false, false, false, false};
};

// Which issue of a satellite's ephemeris a record carries. Receivers log the
// same ephemeris over and over; records of one satellite with the same issue
// are the same broadcast data.
struct NavIssue {
    double reference = 0;  // reference time (toe; tb for GLONASS): seconds of the system's time scale
    uint32_t issue = 0;    // IODE, AODE or IODnav; 0 where the log has none
    int source = 0;        // Galileo data source (F/NAV and I/NAV records differ); 0 otherwise

    bool operator==(const NavIssue& o) const
    {
        return reference == o.reference && issue == o.issue && source == o.source;
    }
};

struct NavRecord {
    char satellite[16] = "";  // system letter and number, e.g. "G05"
    CalTime epoch;            // the clock reference time (Toc; tb for GLONASS)
    NavIssue issue;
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

// The navigation file being written: appends each satellite's issue of an
// ephemeris once, the first record that carries it. Memory stays bounded:
// per satellite only the most recent kIssuesPerSatellite issues are kept
// (logs come in time order, so a repeat is of a recent issue), and the
// handlers accept only two-digit satellite numbers.
class NavFile {
public:
    static constexpr size_t kIssuesPerSatellite = 32;

    explicit NavFile(FILE* f) : f_(f) {}

    // Appends the record unless its satellite's issue is already in the file
    // (then nothing is written and the result is true). False when the
    // record cannot be written (see writeNavRecord).
    bool write(const NavRecord& rec);

    FILE* file() const { return f_; }
    // Epoch of the first record written (on that record's own time scale).
    bool firstEpoch(CalTime* epoch) const;

private:
    FILE* f_;
    std::map<std::string, std::vector<NavIssue>> issues_;  // per satellite, oldest first
    size_t written_ = 0;
    CalTime first_;
};
