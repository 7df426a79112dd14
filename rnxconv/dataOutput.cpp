// RINEX 3.02 navigation file: header, number format and record layout.
#include "dataOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rinexVersion.h"

void format_and_print(char out[kNavNumberChars + 1], double value)
{
    // Zero, values too small for a two-digit exponent and values that are not numbers.
    if (value == 0.0 || !std::isfinite(value) || std::fabs(value) < 1e-99) {
        std::memcpy(out, " .000000000000D+00", kNavNumberChars + 1);
        return;
    }
    // Exact decimal digits of |value|: d.ddd...e+XX with 25 significant digits.
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.24e", std::fabs(value));
    long long mantissa = 0;
    for (int i = 0, taken = 0; taken < 12; ++i) {
        if (digits[i] == '.') continue;
        mantissa = mantissa * 10 + (digits[i] - '0');
        ++taken;
    }
    int e = std::atoi(std::strchr(digits, 'e') + 1);
    // Round half away from zero at the twelfth digit (the thirteenth decides).
    const char* thirteenth = digits + 13;  // "d." then eleven digits
    if (*thirteenth >= '5') ++mantissa;
    if (mantissa >= 1000000000000LL) {
        mantissa /= 10;
        ++e;
    }
    int exponent = e + 1;
    if (exponent > 99) {  // beyond the two-digit exponent: the largest value that fits
        mantissa = 999999999999LL;
        exponent = 99;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%c.%012lldD%+03d", value < 0 ? '-' : ' ', mantissa, exponent);
    std::memcpy(out, text, kNavNumberChars);
    out[kNavNumberChars] = '\0';
}

bool navWriteHeaderConstant(FILE* f, const GNSSDevice& dev, int leapSeconds)
{
    char buf[3 * 96];
    int n = std::snprintf(buf, sizeof buf,
                          "%9.2f%11s%-20s%-20sRINEX VERSION / TYPE\n"
                          "%-20.20s%-20s%-20.20sPGM / RUN BY / DATE \n%s",
                          rinex::kVersion, "", "NAVIGATION DATA", "M: MIXED", rinex::kNavProgram, "", dev.UTCTime,
                          rinex::leapSecondsLine(leapSeconds).c_str());
    return n > 0 && std::fwrite(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
}

NavLine& NavRecord::addLine(std::initializer_list<double> values)
{
    NavLine& l = lines[lineCount < 7 ? lineCount++ : 6];
    l.count = 0;
    for (double v : values)
        if (l.count < 4) l.value[l.count++] = v;
    return l;
}

bool writeNavRecord(FILE* f, const NavRecord& rec)
{
    // The year field has four digits; a wider year would shift every column after it.
    if (rec.epoch.year < 0 || rec.epoch.year > 9999) return false;
    std::string out;
    char num[kNavNumberChars + 1];
    char buf[96];
    const CalTime& t = rec.epoch;
    std::snprintf(buf, sizeof buf, "%s %04d %02d %02d %02d %02d %02d", rec.satellite, t.year, t.mon, t.day, t.hour,
                  t.min, t.sec);
    out += buf;
    for (double v : rec.clock) {
        format_and_print(num, v);
        out += ' ';
        out += num;
    }
    out += '\n';
    for (int i = 0; i < rec.lineCount; ++i) {
        const NavLine& l = rec.lines[i];
        out += "    ";
        for (int k = 0; k < l.count; ++k) {
            out += ' ';
            if (l.blank[k]) {
                out.append(kNavNumberChars, ' ');
            } else {
                format_and_print(num, l.value[k]);
                out += num;
            }
        }
        out += '\n';
    }
    return std::fwrite(out.data(), 1, out.size(), f) == out.size();
}

bool NavFile::write(const NavRecord& rec)
{
    std::vector<NavIssue>& seen = issues_[rec.satellite];
    if (std::find(seen.begin(), seen.end(), rec.issue) != seen.end()) return true;
    if (!writeNavRecord(f_, rec)) return false;
    if (written_++ == 0) first_ = rec.epoch;
    if (seen.size() == kIssuesPerSatellite) seen.erase(seen.begin());
    seen.push_back(rec.issue);
    return true;
}

bool NavFile::firstEpoch(CalTime* epoch) const
{
    if (written_ == 0) return false;
    *epoch = first_;
    return true;
}
