#include "nmea_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "line_dispatch.h"
#include "line_fields.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "state/config_records.h"
#include "sys_seam.h"

namespace {

constexpr int kMaxFields = 16;

// Splits an NMEA sentence at ',' until CR, LF, '*' or NUL; each field keeps
// at most limits[i] characters (0 = field not wanted).
struct NmeaFields {
    char text[kMaxFields][16] = {};
    size_t len[kMaxFields] = {};
};

void split_nmea(const char* line, const size_t* limits, int count, NmeaFields& f) {
    int field = 0;
    for (const char* p = line; *p && *p != '\r' && *p != '\n' && *p != '*'; ++p) {
        if (*p == ',') {
            if (++field >= count) return;
            continue;
        }
        if (f.len[field] < limits[field]) f.text[field][f.len[field]++] = *p;
    }
}

// ddmm.mmmm (or dddmm.mmmm) to degrees, negative for 'S' / 'W'.
double nmea_degrees(const char* value, char hemisphere) {
    double v = std::atof(value);
    if (hemisphere == 'S' || hemisphere == 'W') v = -v;
    double deg = std::trunc(v / 100.0);
    return deg + (v - deg * 100.0) / 60.0;
}

// hhmmss.ss (a field of exactly 9 characters): stores the UTC time in
// NMEADATA and in the given hour, minute and seconds; false leaves all alone.
bool take_time(const NmeaFields& f, int i, uint8_t& hour, uint8_t& minute, float& second) {
    if (f.len[i] != 9) return false;
    const char* t = f.text[i];
    NMEADATA.utc_hour = static_cast<uint8_t>((t[0] - '0') * 10 + (t[1] - '0'));
    NMEADATA.utc_minute = static_cast<uint8_t>((t[2] - '0') * 10 + (t[3] - '0'));
    NMEADATA.utc_second = static_cast<float>(std::atof(t + 4));
    std::memcpy(NMEADATA.utc_time, t, sizeof NMEADATA.utc_time - 1);
    hour = NMEADATA.utc_hour;
    minute = NMEADATA.utc_minute;
    second = NMEADATA.utc_second;
    return true;
}

// Days since 1970-01-01 of a Gregorian date (and back).
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long>(yoe) + era * 400 + (m <= 2);
}

void system_local_time(tm& out) {
    time_t t = sys::wall_clock();
    localtime_r(&t, &out);
}

}  // namespace

void Process_Data_NMEA(const char* line, uint32_t length) {
    if (length < 6) return;
    if (std::strncmp(line + 1, "GPGGA", 5) == 0 || std::strncmp(line + 1, "GNGGA", 5) == 0)
        Process_NMEA_GPGGA(line);
    else if (std::strncmp(line + 1, "GPZDA", 5) == 0 || std::strncmp(line + 1, "GNZDA", 5) == 0 ||
             std::strncmp(line + 3, "ZDA", 3) == 0)
        Process_NMEA_ZDA(line);
}

void Process_NMEA_GPGGA(const char* line) {
    // time, latitude, N/S, longitude, E/W, quality, satellites, HDOP,
    // altitude, unit, separation, unit, age, station
    static const size_t kLimits[] = {0, 10, 14, 2, 14, 2, 2, 3, 0, 14, 0, 0, 0, 5, 5};
    NmeaFields f;
    split_nmea(line, kLimits, 15, f);

    take_time(f, 1, GSOFDATA.hour, GSOFDATA.minute, GSOFDATA.second);
    NMEADATA.latitude = nmea_degrees(f.text[2], f.text[3][0]);
    NMEADATA.longitude = nmea_degrees(f.text[4], f.text[5][0]);
    NMEADATA.fix_quality = std::atoi(f.text[6]);
    NMEADATA.satellites = std::atoi(f.text[7]);
    GSOFDATA.satellites = static_cast<uint8_t>(NMEADATA.satellites);
    int age = std::atoi(f.text[13]);
    NMEADATA.diff_age = age != 0 ? static_cast<uint8_t>(age) : 'c';
    NMEADATA.station_id = std::atoi(f.text[14]);
    NMEADATA.altitude = std::atof(f.text[9]);
}

void Process_NMEA_ZDA(const char* line) {
    static const size_t kLimits[] = {0, 10, 2, 2, 4};
    NmeaFields f;
    split_nmea(line, kLimits, 5, f);

    take_time(f, 1, GSOFDATA.utc_hour, GSOFDATA.utc_minute, GSOFDATA.utc_second);
    if (f.len[4] != 4) return;
    int year = std::atoi(f.text[4]);
    int month = std::atoi(f.text[3]);
    int day = std::atoi(f.text[2]);
    // a date the board cannot mean never reaches the clock
    if (month < 1 || month > 12 || day < 1 || day > 31 || GSOFDATA.utc_hour > 23 || GSOFDATA.utc_minute > 59) return;
    GSOFDATA.utc_year = year;
    GSOFDATA.utc_month = static_cast<uint8_t>(month);
    GSOFDATA.utc_day = static_cast<uint8_t>(day);

    tm now{};
    system_local_time(now);
    if (now.tm_year + 1900 > 2022 && now.tm_hour == GSOFDATA.hour) return;  // clock taken as right

    float tz = SysInfoConfig_current.TimeZone_HM;
    if (tz != 0) {
        Add_TimeZone_GSOF_HM(&tz);
    } else {
        GSOFDATA.year = GSOFDATA.utc_year;
        GSOFDATA.month = GSOFDATA.utc_month;
        GSOFDATA.day = GSOFDATA.utc_day;
        GSOFDATA.hour = GSOFDATA.utc_hour;
        GSOFDATA.minute = GSOFDATA.utc_minute;
    }
    Sync_systime();
}

void Add_TimeZone_GSOF_HM(const float* offset) {
    const int hours = static_cast<int>(std::trunc(*offset));
    const int minutes = static_cast<int>(std::trunc((*offset - hours) * 60.0f));
    unsigned month = GSOFDATA.utc_month >= 1 && GSOFDATA.utc_month <= 12 ? GSOFDATA.utc_month : 1;
    unsigned day = GSOFDATA.utc_day >= 1 && GSOFDATA.utc_day <= 31 ? GSOFDATA.utc_day : 1;
    // minutes since 1970 pass 2^31 within the four-digit years: 64 bits on
    // the 32-bit module too
    const int64_t total =
        (static_cast<int64_t>(days_from_civil(GSOFDATA.utc_year, month, day)) * 24 + GSOFDATA.utc_hour + hours) * 60 +
        GSOFDATA.utc_minute + minutes;
    const long days = static_cast<long>(total >= 0 ? total / 1440 : -((-total + 1439) / 1440));
    const long rest = static_cast<long>(total - static_cast<int64_t>(days) * 1440);
    long y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    GSOFDATA.year = static_cast<int32_t>(y);
    GSOFDATA.month = static_cast<uint8_t>(m);
    GSOFDATA.day = static_cast<uint8_t>(d);
    GSOFDATA.hour = static_cast<uint8_t>(rest / 60);
    GSOFDATA.minute = static_cast<uint8_t>(rest % 60);
}

void Sync_systime() {
    // seconds that are no time of day (a garbled or hostile time field)
    // never reach the clock, nor an integer conversion
    if (!(NMEADATA.utc_second >= 0.0f && NMEADATA.utc_second < 61.0f)) return;
    const int second = static_cast<int>(NMEADATA.utc_second);
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "/bin/date -s '%d-%02d-%02d %02d:%02d:%02d'", GSOFDATA.year, GSOFDATA.month,
                  GSOFDATA.day, GSOFDATA.hour, GSOFDATA.minute, second);
    tm now{};
    system_local_time(now);
    const int64_t diff = (now.tm_sec - second) + INT64_C(60) * (now.tm_min - GSOFDATA.minute) +
                         INT64_C(3600) * (now.tm_hour - GSOFDATA.hour) + INT64_C(86400) * (now.tm_mday - GSOFDATA.day) +
                         INT64_C(2592000) * (now.tm_mon + 1 - GSOFDATA.month) +
                         INT64_C(31536000) * (now.tm_year + 1900 - GSOFDATA.year);
    if ((diff >= 0 ? diff : -diff) <= 60 || GSOFDATA.year < 2025) return;
    sys::run_command(cmd);
    log_i("INIT: Time sync success:%s", cmd);
    static const char kOk[] = "$PKRM,time,ok\r\n";
    send_usart_data(kOk, sizeof kOk - 1);
}

void ExecuteCMD_SIC_GNSS_TIMEZONE(const char* text) {
    const bool get = mcFlag_SET_GET == 0;
    const size_t sep = get ? 20 : 17;
    if (CharAt(text, sep) != ',') {
        log_i("TimeZone_HM format error");
        return;
    }
    char value[7] = {};
    size_t kept = 0;
    const char* p = text + sep + 1;
    for (size_t i = 0; i < 7; ++i) {
        const char c = p[i];
        // '*' starts a checksum in either form: its hex digits are never
        // part of the offset ("1*0A" is 1 hour, not 10).
        if (c == '\0' || c == '\r' || c == '\n' || c == ',' || c == '*') break;
        if (kept < 6 && ((c >= '0' && c <= '9') || c == '-' || c == '.')) value[kept++] = c;
    }
    if (!(value[0] == '-' || (value[0] >= '0' && value[0] <= '9'))) {
        log_i("TimeZone_HM format error");
        return;
    }
    const float tz = static_cast<float>(std::atof(value));
    if (!(tz >= -24.0f && tz <= 24.0f)) {
        log_i("TimeZone_HM out of range");
        return;
    }
    SysInfoConfig_current.TimeZone_HM = tz;
    Add_TimeZone_GSOF_HM(&tz);
    if (get)
        log_i("Get TimeZone_HM = %f, sync system time", tz);
    else
        log_i("Set TimeZone_HM = %f, sync system time", tz);
    Sync_systime();
    SysInfoConfig_current.InitFlag |= 0x80;
}
