// Byte and bit readers, the log CRC-32 and the GNSS time-scale conversions.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gnssType.h"

// Little-endian readers over unaligned bytes.
uint16_t U2(const uint8_t* p);
uint32_t U4(const uint8_t* p);
uint64_t hexToNum(const uint8_t* p, int n);
int64_t hexToSymbolNum(const uint8_t* p, int n, int bits);
double Hex_To_Decimal(const uint8_t* p, int n);

// Bit fields, bit 0 being the most significant bit of byte 0.
uint32_t getbitu(const uint8_t* buff, int pos, int len);
int32_t getbits(const uint8_t* buff, int pos, int len);
double getbitg(const uint8_t* buff, int pos, int len);
uint32_t getbitu2(const uint8_t* buff, int p1, int l1, int p2, int l2);
int32_t getbits2(const uint8_t* buff, int p1, int l1, int p2, int l2);
uint32_t getbitu3(const uint8_t* buff, int p1, int l1, int p2, int l2, int p3, int l3);
int32_t getbits3(const uint8_t* buff, int p1, int l1, int p2, int l2, int p3, int l3);
uint32_t merge_two_u(uint32_t a, uint32_t b, int n);
int32_t merge_two_s(int32_t a, uint32_t b, int n);
void setbitu(uint8_t* buff, int pos, int len, uint32_t data);

// Reflected CRC-32 (polynomial 0xEDB88320, initial value 0, no final inversion).
uint32_t CalculateCRC32(const uint8_t* p, size_t n);
// True when the last four bytes of a log hold the CRC-32 of the bytes before them.
bool logCrcOk(const uint8_t* log, size_t len);

// Time scales.
gtime_t epoch2time(const double* ep);
CalTime secondsToCalendar(int64_t seconds);
gtime_t gpst2time(int week, double sec);
double time2gpst(gtime_t t, int* week);
gtime_t bdt2time(int week, double sec);
gtime_t bdt2gpst(gtime_t t);
gtime_t timeadd(gtime_t t, double sec);
double timediff(gtime_t t1, gtime_t t2);
gtime_t gpst2utc(gtime_t t);
gtime_t utc2gpst(gtime_t t);
gtime_t timeget();
int adjgpsweek(int week);
int adjgpsweekAt(int week, int currentWeek);  // the same against a given current week
void gps_to_utc(uint32_t week, uint32_t ms, TimeSpec* out);
void bds_to_utc(int64_t week, double sec, TimeSpec* out);
void galTimeToUTC(int64_t week, double tow, TimeSpec* out);
// Week of a clock reference time `toc` (seconds of week) whose ephemeris
// reference time `toe` lies in week `toeWeek`: the two are less than half a
// week apart, so toc may fall in the week before or after.
int64_t clockWeek(int64_t toeWeek, double toc, double toe);
// Leap seconds (GPS minus UTC) in effect at a GPS time.
int gpsLeapSeconds(gtime_t t);
// The same at a calendar time on the GPS scale.
int gpsLeapSecondsAt(const CalTime& gpsTime);
