// RINEX 3.02 observation file: header lines and epoch records.
#include "toRinex.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "rinexVersion.h"
#include "tool.h"

namespace {

const char kSystemOrder[] = "GRSECJ";  // system codes 0-5

// Appends one formatted header line, forced to 80 characters and "\n".
__attribute__((format(printf, 2, 3))) void addLine(HeaderLines& lines, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string s(buf, n < 0 ? 0 : static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    s.resize(rinex::kLineBytes - 1, ' ');
    s += '\n';
    lines.push_back(std::move(s));
}

// A number in a fixed-width column; a value that does not fit, or is not a
// number at all (NaN, infinity), leaves the column blank.
std::string numberField(double v, int width, int prec)
{
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%*.*f", width, prec, v);
    if (!std::isfinite(v) || n < 0 || n > width) return std::string(static_cast<size_t>(width), ' ');
    return buf;
}

double textNumber(const char* s)
{
    char* end = nullptr;
    double v = std::strtod(s, &end);
    return end == s ? 0.0 : v;
}

// True when the text starts with a number; the number goes to *v.
bool readNumber(const char* s, double* v)
{
    char* end = nullptr;
    *v = std::strtod(s, &end);
    return end != s;
}

// The approximate position from the header's latitude, longitude and height.
// Without a usable latitude and longitude the position is unknown and
// written as 0, 0, 0 (the convention for "unknown"), never as a point on the
// ellipsoid that would look like a real place.
void approximatePosition(const GNSSDevice& dev, double* x, double* y, double* z)
{
    double lat, lon;
    *x = *y = *z = 0.0;
    if (!readNumber(dev.position_latitude, &lat) || !readNumber(dev.position_longitude, &lon)) return;
    if (!(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 360.0)) return;
    convertGeodeticToEcef(lat, lon, textNumber(dev.position_height), x, y, z);
}

const char* kObsTypesLabel = "SYS / # / OBS TYPES ";
const char* kGloSlotLabel = "GLONASS SLOT / FRQ #";

void addObsTypeLines(HeaderLines& lines, const ObsBookkeeping& bk)
{
    for (int sys = 0; sys < kSystems; ++sys) {
        const satObsTypeInfo& t = bk.sysIdentTable[sys];
        if (t.num == 0) continue;
        std::vector<std::string> codes;
        for (int k = 0; k < t.num; ++k) {
            char copy[16];
            std::memcpy(copy, t.obs_phase[k].obsType, sizeof copy);
            copy[15] = '\0';
            for (char* c = std::strtok(copy, " "); c; c = std::strtok(nullptr, " "))
                codes.emplace_back(c, std::strlen(c) > 3 ? 3 : std::strlen(c));
        }
        char head[16];
        std::snprintf(head, sizeof head, "%c  %3d", kSystemOrder[sys], static_cast<int>(codes.size()));
        std::string line = head;
        int onLine = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
            line += ' ' + codes[i];
            if (++onLine == 13 && i + 1 < codes.size()) {
                addLine(lines, "%s  %s", line.c_str(), kObsTypesLabel);
                line = std::string(6, ' ');
                onLine = 0;
            }
        }
        addLine(lines, "%s%*s%s", line.c_str(), (13 - onLine) * 4 + 2, "", kObsTypesLabel);
    }
}

void addGlonassSlotLines(HeaderLines& lines, const ObsBookkeeping& bk)
{
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%3d ", bk.GLO_Num);
    std::string line(buf, static_cast<size_t>(n));
    int onLine = 0;
    for (int i = 0; i < bk.GLO_Num; ++i) {
        std::snprintf(buf, sizeof buf, "R%02d %2d ", bk.GLO_fid[i].id, bk.GLO_fid[i].num);
        line += buf;
        if (++onLine == 8) {
            addLine(lines, "%s%s", line.c_str(), kGloSlotLabel);
            line = "    ";
            onLine = 0;
            if (i + 1 == bk.GLO_Num) return;
        }
    }
    addLine(lines, "%s%*s%s", line.c_str(), 7 * (8 - onLine), "", kGloSlotLabel);
}

// Leaves out whole lines until the header fits `room`: the device comments
// go first, then phase-shift lines from the end.
void trimHeader(HeaderLines& lines, size_t room)
{
    auto dropLast = [&lines, room](const char* label) {
        for (size_t i = lines.size(); i-- > 0 && lines.size() > room;)
            if (lines[i].compare(60, std::strlen(label), label) == 0) lines.erase(lines.begin() + static_cast<long>(i));
    };
    dropLast("COMMENT");
    dropLast("SYS / PHASE SHIFT");
    if (lines.size() > room) lines.resize(room);
}

}  // namespace

namespace {

// Writes the digits of |r| with three decimals ("123.456" for 123456), right
// aligned in `width` with the sign; returns the end.
char* putScaled3(char* out, unsigned long long mag, bool negative, int width)
{
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = end;
    for (int i = 0; i < 3; ++i, mag /= 10) *--p = static_cast<char>('0' + mag % 10);
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    if (negative) *--p = '-';
    size_t len = static_cast<size_t>(end - p);
    if (len < static_cast<size_t>(width)) {
        std::memset(out, ' ', static_cast<size_t>(width) - len);
        out += static_cast<size_t>(width) - len;
    }
    std::memcpy(out, p, len);
    return out + len;
}

}  // namespace

// printf's "%*.3f" without printf: v·1000 is rounded to the nearest integer
// the way printf rounds v's exact decimal value. Near a tie the product's
// rounding error (exact through fma) decides; an exact tie goes to even.
char* putFixed3(char* out, double v, int width)
{
    double scaled = v * 1000.0;
    if (!std::isfinite(scaled) || std::fabs(scaled) > 9e15) {
        int n = std::snprintf(out, kFixed3MaxChars, "%*.3f", width, v);
        return out + (n < 0 ? 0 : n < kFixed3MaxChars ? n : kFixed3MaxChars - 1);
    }
    double fl = std::floor(scaled);
    double below = scaled - fl - 0.5;  // exact: the fraction's distance from a half
    bool up;
    if (std::fabs(below) > std::fabs(scaled) * 1e-15 + 1e-9) {
        up = below > 0;
    } else {
        double err = std::fma(v, 1000.0, -scaled);  // v·1000 = scaled + err exactly
        up = below > -err || (below == -err && std::fmod(fl, 2.0) != 0);
    }
    long long r = static_cast<long long>(up ? fl + 1 : fl);
    return putScaled3(out, static_cast<unsigned long long>(r < 0 ? -r : r), std::signbit(v), width);
}

char* putInt3(char* out, int v, int width)
{
    long long m = v;
    return putScaled3(out, static_cast<unsigned long long>(m < 0 ? -m : m) * 1000ull, v < 0, width);
}

void convertGeodeticToEcef(double latDeg, double lonDeg, double h, double* x, double* y, double* z)
{
    const double a = 6378137.0, e2 = 0.00669437999014;
    const double pi = 3.14159265358979323846;
    double lat = latDeg * pi / 180.0, lon = lonDeg * pi / 180.0;
    double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    *x = (n + h) * std::cos(lat) * std::cos(lon);
    *y = (n + h) * std::cos(lat) * std::sin(lon);
    *z = (n * 0.99330562000986 + h) * std::sin(lat);
}

void writeHeaderConstant(HeaderLines& lines, const GNSSDevice& dev, const fileBaseConfigInfo& cfg)
{
    addLine(lines, "%9.2f%11s%-20s%-20sRINEX VERSION / TYPE\n", rinex::kVersion, "", "Observation Data", "M: MIXED");
    addLine(lines, "%-20.20s%-20s%-20.20sPGM / RUN BY / DATE \n", rinex::kObsProgram, "", dev.UTCTime);
    addLine(lines, "%-60.60sMARKER NAME         \n", dev.marker_name);
    addLine(lines, "%-60.60sMARKER NUMBER       \n", dev.marker_number);
    addLine(lines, "%-20.20s%40sMARKER TYPE         \n", cfg.markType, "");
    addLine(lines, "%60sOBSERVER / AGENCY   \n", "");
    addLine(lines, "%-20.20s%-20.20s%-20.20sREC # / TYPE / VERS \n", dev.device_sn, dev.device_model,
            dev.device_firmware);
    addLine(lines, "%-20s%-40.40sANT # / TYPE        \n", "", dev.antenna_name);
    double x, y, z;
    approximatePosition(dev, &x, &y, &z);
    addLine(lines, "%s%s%s%18sAPPROX POSITION XYZ \n", numberField(x, 14, 4).c_str(), numberField(y, 14, 4).c_str(),
            numberField(z, 14, 4).c_str(), "");
    addLine(lines, "%s%14.4f%14.4f%18sANTENNA: DELTA H/E/N\n",
            numberField(textNumber(dev.antenna_height), 14, 4).c_str(), 0.0, 0.0, "");
}

void writeHeaderVariable(HeaderLines& lines, const ObsBookkeeping& bk, const GNSSDevice& dev)
{
    addObsTypeLines(lines, bk);
    addLine(lines, "%s%50sINTERVAL            \n", numberField(bk.hdrVars.interval, 10, 3).c_str(), "");
    const CalTime& f = bk.hdrVars.firstTime;
    // 5I6,F13.7,5X,A3: the time system in columns 49-51.
    addLine(lines, "%6d%6d%6d%6d%6d%13.7f     GPS         TIME OF FIRST OBS   \n", f.year, f.mon, f.day, f.hour, f.min,
            static_cast<double>(f.sec));
    const CalTime& l = bk.hdrVars.lastTime;
    addLine(lines, "%6d%6d%6d%6d%6d%13.7f     GPS         TIME OF LAST OBS    \n", l.year, l.mon, l.day, l.hour, l.min,
            static_cast<double>(l.sec));
    for (int sys = 0; sys < kSystems; ++sys) {
        const satObsTypeInfo& t = bk.sysIdentTable[sys];
        for (int k = 0; k < t.num; ++k)
            addLine(lines, "%c %.3s %8.3f%46sSYS / PHASE SHIFT   \n", kSystemOrder[sys], t.obs_phase[k].obsType + 4,
                    t.obs_phase[k].phase, "");
    }
    addGlonassSlotLines(lines, bk);
    addLine(lines, "%60sGLONASS COD/PHS/BIS \n", "");
    lines.push_back(rinex::leapSecondsLine(gpsLeapSecondsAt(f)));
    addLine(lines, "ANTENNA RH12  = %-44.44sCOMMENT             \n", dev.antenna_measure);
    addLine(lines, "GNSS FIRMWARE = %-44.44sCOMMENT             \n", dev.gnss_firmware);
    addLine(lines, "GNSS HARDWARE = %-44.44sCOMMENT             \n", dev.gnss_hardware);
    addLine(lines, "GNSS MODEL    = %-44.44sCOMMENT             \n", dev.gnss_board);
    addLine(lines, "GNSS SN       = %-44.44sCOMMENT             \n", dev.gnss_sn);
}

bool writeObsHeader(FILE* f, const GNSSDevice& dev, const fileBaseConfigInfo& cfg, const ObsBookkeeping& bk)
{
    HeaderLines lines;
    writeHeaderConstant(lines, dev, cfg);
    writeHeaderVariable(lines, bk, dev);
    const size_t room = rinex::kObsHeaderLines;
    if (lines.size() > room) {
        std::fprintf(stderr, "observation header needs %zu lines, room for %zu: %zu lines left out\n", lines.size(),
                     room, lines.size() - room);
        trimHeader(lines, room);
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) return false;
    for (const std::string& s : lines)
        if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) return false;
    return std::fseek(f, 0, SEEK_END) == 0;
}

bool writeObservationData(FILE* f, const satelliteInfo& epoch, const satObsTypeInfo* sysIdentTable)
{
    char line[4 + kSignalSlots * 4 * (kFixed3MaxChars + 2) + 2];
    const CalTime& t = epoch.time;
    // The receiver clock offset (columns 42-56) is optional and not known here: blank.
    int n = std::snprintf(line, sizeof line, "> %04d %02d %02d %02d %02d%3d.%07ld  0%3d%21s\n", t.year, t.mon, t.day,
                          t.hour, t.min, t.sec, static_cast<long>(epoch.utc_time.nsec / 100), epoch.satellitesNum, "");
    if (n < 0 || std::fwrite(line, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) return false;
    for (const satellitelist& s : epoch.satellite) {
        char* p = line;
        *p++ = s.sat_sys[0];
        *p++ = static_cast<char>('0' + s.PRN / 10 % 10);  // numbers are 1-99
        *p++ = static_cast<char>('0' + s.PRN % 10);
        const satObsTypeInfo& types = sysIdentTable[s.satType];
        for (int k = 0; k < types.num && k < kSignalSlots; ++k) {
            const Rangecmp& r = s.satellite_list[k];
            if (r.PRN == 0) {
                std::memset(p, ' ', 64);
                p += 64;
                continue;
            }
            if (r.PSR_p != 0) {
                p = putFixed3(p, r.PSR_p, 14);
                *p++ = r.PSR_valid ? ' ' : '3';
                *p++ = ' ';
            } else {
                std::memset(p, ' ', 16);
                p += 16;
            }
            if (r.ADR_cp != 0) {
                p = putFixed3(p, r.ADR_cp, 14);
                *p++ = r.ADR_valid ? ' ' : '3';
                *p++ = static_cast<char>('0' + r.ADR_s % 10);  // strength 1-9
            } else {
                std::memset(p, ' ', 16);
                p += 16;
            }
            p = putFixed3(p, r.Dopplerl, 14);
            *p++ = ' ';
            *p++ = ' ';
            p = putInt3(p, r.C_NO, 14);
            *p++ = ' ';
            *p++ = ' ';
        }
        *p++ = '\n';
        size_t len = static_cast<size_t>(p - line);
        if (std::fwrite(line, 1, len, f) != len) return false;
    }
    return true;
}
