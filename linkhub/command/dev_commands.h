// Configuration replies ("#SET"/"#GET" lines): the keyword dispatcher and
// its handlers. Each handler gets the whole checksummed line, positions
// counted from 0 at '#'.
#pragma once

#include "sysinfo_config.h"

void ExecuteCMD_DEV_SET_GET(const char* line);

void ExecuteCMD_DEV_SERIAL(const char* line);
void ExecuteCMD_DEV_PID(const char* line);
void ExecuteCMD_DEV_VERSION(const char* line);
void ExecuteCMD_DEV_MODE(const char* line);
void ExecuteCMD_DEV_DATALINK(const char* line);
void ExecuteCMD_DEV_SOCKET(const char* line);
void ExecuteCMD_DEV_NETWORK_CONNECTTYPE(const char* line);
void ExecuteCMD_DEV_NETWORK(const char* line);
void ExecuteCMD_DEV_NTRIPCASTER(const char* line);
void ExecuteCMD_DEV_NTRIPCLIENT(const char* line);
void ExecuteCMD_DEV_NTRIPSERVER(const char* line);
void ExecuteCMD_DEV_DIFFERENTIALSOURCE(const char* line);
void ExecuteCMD_DEV_COUNTRYCODE(const char* line);
// dev_admin.cpp: "#SET,ADMINPASSWORD,CLEAR" clears the web API's
// administrator password (recovery with the receiver in hand).
void ExecuteCMD_DEV_ADMINPASSWORD(const char* line);

// The module's own hardware (dev_wifi_camera.cpp): camera streams and
// backlight, power-off, the access point (WLAN0) and the station (WLAN1).
// POWEROFF's bus calls and the WLAN lines' SetWifiMode_Para run on the
// module job worker (module_jobs.h): the handlers return at once.
void ExecuteCMD_DEV_CAMERA(const char* line);
void ExecuteCMD_DEV_VIDEO(const char* line);
void ExecuteCMD_DEV_POWEROFF(const char* line);
void ExecuteCMD_DEV_WLAN0(const char* line);
void ExecuteCMD_DEV_WLAN1(const char* line);
// Applies a Wi-Fi block: with an access point and a station both on, the
// station's network goes to the configuration and Wi-Fi is reloaded.
void SetWifiMode_Para(WifiApStaPara block);
// Forgets the blocks WLAN0 and WLAN1 applied last (tests only).
void dev_wifi_camera_reset_for_tests();

// Writes the caster's source table naming mountpoint (256 bytes).
int ProcessNtripCaster_SourcetableFile(const char* mountpoint, const char* path);

// Applies the record's APN settings to the system configuration (uci).
void apn_set(const SysInfoConfig& cfg);
