// The Wi-Fi information record: the settings last read or set by the Wi-Fi
// settings layer (wifi/), from which the web API answers. Main thread only.
#pragma once

#include <cstdint>

struct WifiInfo {
    uint32_t reserved;  // not used by the settings layer
    char mode[10];      // "ap", "sta" or "ap+sta"
    char ap_ssid[33];
    char ap_password[65];
    char ap_auth[10];     // "open", "wpa", "wpa2", "wpa&wpa2" or "unknown"
    char ap_encrypt[10];  // "TKIP", "AES", "AES_TKIP" or "NULL"
    int32_t ap_channel;   // 0 to 14
    int32_t ap_band;      // 0 or 1
    char sta_ssid[33];
    char sta_password[65];
    int32_t sta_state;  // 1 scanning, 2 associating, 3 connected
};

extern WifiInfo wim;
