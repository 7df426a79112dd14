// The Wi-Fi settings layer between linkhub's front ends (the web API and
// the board's WLAN lines) and the Wi-Fi control library (svclib's
// wifi_control.h, which callers may also use directly: get_wifi_mode,
// set_channel_plus, restore_wifi). It checks and translates text settings
// into the library's codes, and reads the current settings back into `wim`
// (state/wifi_info.h).
//
// Main thread only, except setWifiMode, SetWifiStaConnect, uci_set_option
// and uci_commit, which the board's WLAN lines call from the command
// layer's job worker too: they keep no state here, and the Wi-Fi control
// library below serialises its own. Every call may run uci, ubus and
// wpa_cli through the system seam and wait for them.
#pragma once

#include "state/wifi_info.h"

// Checks and records the access point's settings: ssid 1-32 characters,
// password 8-64 (any with "open"), authType "open"/"wpa"/"wpa2"/"wpa&wpa2",
// encryptMode "TKIP"/"AES"/"AES_TKIP" (any with "open"), channel up to 14,
// band 0 or 1; texts compared without case. The values are recorded in
// `wim` and as pending settings of AP0; they reach the radio at the next
// restore_wifi(). 1 on success, 0 on failure.
// False for a pair the access point cannot take: TKIP alone with a WPA
// authentication (the wireless service has no text for it; AES or AES_TKIP
// are offered instead). Other texts are not judged here.
bool wifi_encryption_offered(const char* authType, const char* encryptMode);
int SetWifiAPInfo(const char* ssid, const char* password, const char* authType, const char* encryptMode, int channel,
                  int band);

// Connects the station: ssid 1-32 and password 1-64 characters. Returns
// sta_connect's result (1, or -1), or -1 when refused here.
int SetWifiStaConnect(const char* ssid, const char* password);

// "ap"/"AP" (mode 0), "sta"/"STA" (1), "ap+sta"/"AP+STA" (3): returns
// set_wifi_mode's result; 0 and no change for a missing or other type.
int setWifiMode(const char* type);

// Writes "ap", "sta" or "ap+sta" (at most 7 bytes with the NUL) into
// buffer; 0 for a mode without text or a missing buffer.
int getWifiMode(char* buffer);

// AP0's current 2.4 GHz settings: ssid (33 bytes), password (65),
// authText and encryptText (10 each). Nonzero on success.
int getAP0Info(char* ssid, char* password, char* authText, char* encryptText, int* channel, int* band);

// The station's SSID (33 bytes), key (65) and state (1 scanning,
// 2 associating, 3 completed, 0 other). Nonzero on success.
int getStaInfo(char* ssid, char* password, int* state);

// Fills record (the web API passes &wim) from the configuration and the
// wireless service; 1 on success, 0 on failure.
int wifi_info_read(WifiInfo* record);

// The uci helpers of the web API: "uci set <config>.<section>.<option>=
// <value>" (value quoted for the shell; names must be plain uci names) and
// "uci commit <config>". 0 on success.
int uci_set_option(const char* config, const char* section, const char* option, const char* value);
int uci_commit(const char* config);
