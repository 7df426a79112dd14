// NMEA position and time, the time zone and the system clock.
#pragma once

#include <cstdint>

#include "state/nmea_data.h"

// A 'C' line: GGA and ZDA sentences update NMEADATA / GSOFDATA.
void Process_Data_NMEA(const char* line, uint32_t length);
void Process_NMEA_GPGGA(const char* line);
void Process_NMEA_ZDA(const char* line);

// Local date and time in GSOFDATA = its UTC date and time + offset hours.
void Add_TimeZone_GSOF_HM(const float* offset);

// Sets the system clock from GSOFDATA's local time when it is more than
// 60 s off, and tells the board.
void Sync_systime();

// SIC "GNSS.timezone" (text without the line's first six characters).
void ExecuteCMD_SIC_GNSS_TIMEZONE(const char* text);
