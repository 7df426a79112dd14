// Position and time decoded from the board's GGA and ZDA sentences.
#pragma once

#include <cstdint>

struct NMEADATA_t {
    uint8_t utc_hour;
    uint8_t utc_minute;
    float utc_second;
    char utc_time[11];  // the time field as received
    double latitude;    // degrees, north positive
    double longitude;   // degrees, east positive
    double altitude;
    int32_t fix_quality;
    int32_t satellites;
    uint8_t diff_age;  // 'c' when unknown
    int32_t station_id;
};

// Local date and time (UTC shifted by the configured time zone) and the
// UTC date and time of the last ZDA sentence.
struct GSOFDATA_t {
    int32_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    float second;
    uint8_t satellites;
    int32_t utc_year;
    uint8_t utc_month;
    uint8_t utc_day;
    uint8_t utc_hour;
    uint8_t utc_minute;
    float utc_second;
};

extern NMEADATA_t NMEADATA;
extern GSOFDATA_t GSOFDATA;
