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

// Keywords whose handlers belong to the Wi-Fi, camera and video layer.
void ExecuteCMD_DEV_NotHandledYet(const char* line);

// Writes the caster's source table naming mountpoint (256 bytes).
int ProcessNtripCaster_SourcetableFile(const char* mountpoint, const char* path);

// Applies the record's APN settings to the system configuration (uci).
void apn_set(const SysInfoConfig& cfg);
