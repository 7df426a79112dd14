// Wi-Fi control: the module's access points (AP0, AP1, each on 2.4 and
// 5 GHz) and its station (STA0), through the uci package "wireless" and the
// wireless service on the bus ("wireless": "wifi_get_detail",
// "wifi_set_2.4g").
//
// Access-point settings go in two steps: the set_*_plus calls only record
// pending values; restore_wifi() compares them with the current ones and
// sends what differs in one request.
//
// Arguments: ap 0 or 2 for AP0 (2 is taken as 0), 1 for AP1; freq 0 for
// 2.4 GHz, 1 for 5 GHz. Unless said otherwise a call returns nonzero on
// success and 0 on failure, and a refused call changes nothing.
//
// Thread-safe: each call holds the library's lock for its whole run
// (including its bus calls), so calls from several threads run one after
// the other.
#pragma once

#include <cstddef>

// Buffer sizes of the texts the getters fill (text and its NUL); longer
// values are cut to fit.
constexpr size_t WIFI_SSID_BUF = 33;
constexpr size_t WIFI_KEY_BUF = 65;

enum WifiMode {
    WIFI_MODE_AP = 0,      // access point only
    WIFI_MODE_STA = 1,     // station only
    WIFI_MODE_AP_AP = 2,   // two access points
    WIFI_MODE_AP_STA = 3,  // access point and station
    WIFI_MODE_OTHER = 4,
    WIFI_MODE_OFF = 5,  // set_wifi_mode only: everything disabled
};

enum WifiAuth { WIFI_AUTH_OPEN = 0, WIFI_AUTH_WPA = 1, WIFI_AUTH_WPA2 = 2, WIFI_AUTH_WPA_WPA2 = 3, WIFI_AUTH_WEP = 4 };
enum WifiEncrypt {
    WIFI_ENC_TKIP = 1,
    WIFI_ENC_AES = 2,
    WIFI_ENC_AES_TKIP = 3,
    WIFI_ENC_WEP_SHARED = 4,
    WIFI_ENC_NONE = 8,
};
// Network modes (item 5).
enum WifiNetMode {
    WIFI_NET_11B = 1,
    WIFI_NET_11G,
    WIFI_NET_11BG,
    WIFI_NET_11NG,
    WIFI_NET_11A,
    WIFI_NET_11NA,
    WIFI_NET_11AC
};

// Mode number read from the "disabled" options (0 when the configuration
// cannot be read).
int get_wifi_mode();
// Switches to mode 0, 1, 2, 3 or 5 and reloads Wi-Fi; 0 when refused.
int set_wifi_mode(int mode);
// 1 when the module has a 5 GHz radio (a section "AP0_5G" exists).
int norvel_if_support_5G();

// Station: configures "STA0_if" and restarts Wi-Fi. 1, or -1 when refused
// (no key, an empty or blank SSID, a single word with white space around
// it, no "STA0_if" section).
int sta_connect(const char* ssid, const char* key);
// Copies "ssid" and "key" of "STA0_if" (WIFI_SSID_BUF, WIFI_KEY_BUF bytes);
// 1 when the section exists.
int get_sta_cfg(char* ssid, char* key);
// 1 "SCANNING", 2 "ASSOCIATING", 3 "COMPLETED", 0 any other state.
int get_sta_status(int* state);

// Pending access-point settings.
int set_ssid_plus(const char* ssid, int ap, int freq);
int set_auth_plus(const char* key, int auth, int encrypt, int ap, int freq);
int set_band_plus(int band, int ap, int freq);        // 0 or 1
int set_channel_plus(int channel, int ap, int freq);  // under the channel rules
int set_netmode_plus(int mode, int ap, int freq);     // WifiNetMode
int set_hidden_plus(int hidden, int ap, int freq);    // 0 or 1
int set_isolate_plus(int isolate, int ap, int freq);  // 0 or 1

// Current access-point settings from the wireless service.
int get_ssid_plus(char* ssid, int ap, int freq);                          // WIFI_SSID_BUF
int get_auth_plus(int* auth, int* encrypt, char* key, int ap, int freq);  // key: WIFI_KEY_BUF
int get_band_plus(int* band, int ap, int freq);
int get_channel_plus(int* channel, int ap, int freq);
int get_netmode_plus(int* mode, int ap, int freq);
int get_hidden_plus(int* hidden, int ap, int freq);
int get_isolate_plus(int* isolate, int ap, int freq);

// Sends the pending settings that differ from the current ones; 1 when
// every request was accepted or nothing differed ("NO change"). Settings
// sent are no longer pending; a refused request keeps them.
int restore_wifi();

// The channel rules on their own: the highest 2.4 GHz channel of a country
// (-1 when it is not in the table), and whether a channel may be used.
int wifi_country_max_channel_24g(const char* country);
bool wifi_channel_allowed(int channel, int freq, const char* country);

// Tests: forget the pending table and the cached service reply.
void wifi_control_reset_for_tests();
