// The Wi-Fi settings layer: texts to library codes and back.
#include "wifi_settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "bus_client.h"
#include "log/elog.h"
#include "wifi_control.h"

namespace {

struct Code {
    const char* text;
    int code;
};

constexpr Code kAuth[] = {
    {"open", WIFI_AUTH_OPEN}, {"wpa", WIFI_AUTH_WPA}, {"wpa2", WIFI_AUTH_WPA2}, {"wpa&wpa2", WIFI_AUTH_WPA_WPA2}};
constexpr Code kEncrypt[] = {{"TKIP", WIFI_ENC_TKIP}, {"AES", WIFI_ENC_AES}, {"AES_TKIP", WIFI_ENC_AES_TKIP}};
constexpr Code kModes[] = {{"ap", WIFI_MODE_AP}, {"sta", WIFI_MODE_STA}, {"ap+sta", WIFI_MODE_AP_STA}};

template <size_t N>
int code_of(const char* text, const Code (&table)[N]) {
    if (!text) return -1;
    for (const Code& c : table)
        if (strcasecmp(text, c.text) == 0) return c.code;
    return -1;
}

template <size_t N>
const char* text_of(int code, const Code (&table)[N], const char* other) {
    for (const Code& c : table)
        if (c.code == code) return c.text;
    return other;
}

// Copies at most size-1 bytes of src and ends the text.
void copy_text(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

bool wifi_encryption_offered(const char* authType, const char* encryptMode) {
    bool open = authType && strcasecmp(authType, "open") == 0;
    return open || !encryptMode || strcasecmp(encryptMode, "TKIP") != 0;
}

int SetWifiAPInfo(const char* ssid, const char* password, const char* authType, const char* encryptMode, int channel,
                  int band) {
    if (!ssid || !*ssid || std::strlen(ssid) >= 33) {
        log_e("ssid is error");
        std::printf("ssid is error :%s\n", ssid ? ssid : "(null)");
        return 0;
    }
    int auth = code_of(authType, kAuth);
    bool open = auth == WIFI_AUTH_OPEN;
    size_t pw_len = password ? std::strlen(password) : 0;
    if (!(password && pw_len >= 8 && pw_len <= 64) && !open) {
        log_e("passwd is error");
        std::printf("passwd is error :%s\n", password ? password : "(null)");
        return 0;
    }
    if (auth < 0) {
        log_e("auth_type is error,:%s", authType ? authType : "(null)");
        return 0;
    }
    int encrypt = code_of(encryptMode, kEncrypt);
    if (open) encrypt = WIFI_ENC_NONE;
    if (encrypt < 0) {
        log_e("encrypt_mode is error,%s", encryptMode ? encryptMode : "(null)");
        return 0;
    }
    if (!wifi_encryption_offered(authType, encryptMode)) {
        log_e("encrypt_mode is error,%s: not offered with %s", encryptMode, authType);
        return 0;
    }
    if (channel > 14) {
        log_e("channel is error");
        return 0;
    }
    if (band >= 2 || band < 0) {
        log_e("band is error");
        return 0;
    }
    // An open network takes no password, whatever was given.
    const char* pw = open || !password ? "" : password;
    copy_text(wim.ap_ssid, sizeof wim.ap_ssid, ssid);
    copy_text(wim.ap_password, sizeof wim.ap_password, pw);
    wim.ap_channel = channel;
    wim.ap_band = band;
    copy_text(wim.ap_auth, sizeof wim.ap_auth, authType);
    copy_text(wim.ap_encrypt, sizeof wim.ap_encrypt, open ? "NULL" : encryptMode);

    int freq = 0;
    if (norvel_if_support_5G() && band != 0) {
        log_i("wifi is FREQ_5G\n");
        freq = 1;
    } else {
        log_i("wifi is FREQ_2_4G");
    }
    int netmode = 0;
    if (!get_netmode_plus(&netmode, 0, freq) || (netmode != WIFI_NET_11NG && netmode != WIFI_NET_11NA)) {
        log_e("Set Band fail!\n Maybe you should set netmode to E_11N or E_11NA\n");
        std::printf("Set Band fail!\n Maybe you should set netmode to E_11N or E_11NA");
        return 0;
    }
    if (set_band_plus(band, 0, freq))
        log_i("\nset set_band success!\n");
    else
        log_e("\nset set_band failed!\n");
    if (set_channel_plus(channel, 0, freq))
        log_i("\nset set_channel success!\n");
    else
        log_e("\nset set_channel failed!\n");
    int r = set_auth_plus(pw, auth, encrypt, 0, freq);
    if (r)
        log_i("\nset AUTH success!\n");
    else
        log_e("\nset AUTH failed!\n");
    return r ? 1 : 0;
}

int SetWifiStaConnect(const char* ssid, const char* password) {
    if (!ssid || !password || !*ssid || !*password || std::strlen(ssid) >= 33 || std::strlen(password) >= 65) {
        log_e("ssid or passwd is error");
        return -1;
    }
    char s[33], p[65];
    copy_text(s, sizeof s, ssid);
    copy_text(p, sizeof p, password);
    log_i("SetWifiStaConnect ssid:%s, psk:%s", s, p);
    std::printf("SetWifiStaConnect ssid:%s, psk:%s", s, p);
    int r = sta_connect(s, p);
    std::printf("sta_connect ret:%d\n", r);
    if (r == -1)
        log_e("sta_connect fail! \n");
    else
        log_i("sta_connect Execute successfully\n");
    return r;
}

int setWifiMode(const char* type) {
    if (!type) {
        log_e("type is NULL");
        return 0;
    }
    int mode;
    if (!std::strcmp(type, "AP") || !std::strcmp(type, "ap")) {
        mode = WIFI_MODE_AP;
        log_i("set wifi mode to AP");
    } else if (!std::strcmp(type, "STA") || !std::strcmp(type, "sta")) {
        mode = WIFI_MODE_STA;
        log_i("set wifi mode to STA");
    } else if (!std::strcmp(type, "AP+STA") || !std::strcmp(type, "ap+sta")) {
        mode = WIFI_MODE_AP_STA;
        log_i("set wifi mode to AP+STA");
    } else {
        log_e("type is error");
        return 0;
    }
    int r = set_wifi_mode(mode);
    std::printf("sta_connect ret:%d\n", r);
    if (r)
        log_i("\n set_wifi_mode success!\n");
    else
        log_e("\n set_wifi_mode failed!\n");
    return r;
}

int getWifiMode(char* buffer) {
    if (!buffer) {
        log_e("mode is NULL");
        return 0;
    }
    int mode = get_wifi_mode();
    static const char* const kLog[] = {"wifi mode is AP_MODE", "wifi mode is STA_MODE", nullptr,
                                       "wifi mode is APSTA_MODE"};
    const char* text = text_of(mode, kModes, nullptr);
    if (!text) {
        log_w("wifi mode is unknown");
        return 0;
    }
    log_i("%s", kLog[mode]);
    copy_text(buffer, sizeof wim.mode, text);
    return 1;
}

int getAP0Info(char* ssid, char* password, char* authText, char* encryptText, int* channel, int* band) {
    if (!ssid || !password || !authText || !encryptText || !channel || !band) return 0;
    int auth = 0, encrypt = 0;
    char key[WIFI_KEY_BUF] = {};
    if (!get_auth_plus(&auth, &encrypt, key, 0, 0)) {
        log_e("\nget AUTH failed!\n");
        return 0;
    }
    log_i("\nAUTH: %d,%d,\"%s\"\n", auth, encrypt, key);
    copy_text(authText, sizeof wim.ap_auth, text_of(auth, kAuth, "unknown"));
    copy_text(encryptText, sizeof wim.ap_encrypt, text_of(encrypt, kEncrypt, "NULL"));
    copy_text(password, sizeof wim.ap_password, key);
    if (!get_channel_plus(channel, 0, 0)) {
        log_e("\n get_channel failed!\n");
        return 0;
    }
    if (!get_band_plus(band, 0, 0)) {
        log_e("\n get_band failed! Maybe you should set netmode to E_11N\n");
        return 0;
    }
    char s[WIFI_SSID_BUF] = {};
    if (!get_ssid_plus(s, 0, 0)) {
        log_e("\nget SSID failed!\n");
        return 0;
    }
    copy_text(ssid, sizeof wim.ap_ssid, s);
    log_i("\nget SSID success!\n");
    log_i("getAPInfo ssid:%s, passwd:%s, encryption:%s,%s, channel:%d, band:%d", ssid, password, authText, encryptText,
          *channel, *band);
    return 1;
}

int getStaInfo(char* ssid, char* password, int* state) {
    if (!ssid || !password || !state) return 0;
    char s[WIFI_SSID_BUF] = {}, k[WIFI_KEY_BUF] = {};
    if (!get_sta_cfg(s, k)) {
        log_e("\n get_sta_cfg failed!\n");
        return 0;
    }
    copy_text(ssid, sizeof wim.sta_ssid, s);
    copy_text(password, sizeof wim.sta_password, k);
    int st = 0;
    if (!get_sta_status(&st)) {
        log_e("\n get_sta_status failed!\n");
        return 0;
    }
    switch (st) {
        case 1: log_i("\n sta state is SCANNING\n"); break;
        case 2: log_i("\n sta state is ASSOCIATING\n"); break;
        case 3: log_i("\n sta state is COMPLETED\n"); break;
        default: log_w("\n get_sta_status1 failed!\n"); break;
    }
    *state = st;
    return 1;
}

int wifi_info_read(WifiInfo* record) {
    if (!record) {
        log_e("twim is NULL");
        return 0;
    }
    if (!getWifiMode(record->mode)) {
        log_e("getWifiMode failed");
        return 0;
    }
    int mode = code_of(record->mode, kModes);
    if (mode == WIFI_MODE_AP || mode == WIFI_MODE_AP_STA || mode == WIFI_MODE_AP_AP) {
        int ch = 0, band = 0;
        if (!getAP0Info(record->ap_ssid, record->ap_password, record->ap_auth, record->ap_encrypt, &ch, &band)) {
            log_e("getAP0Info failed");
            return 0;
        }
        record->ap_channel = ch;
        record->ap_band = band;
    }
    if (mode == WIFI_MODE_STA || mode == WIFI_MODE_AP_STA) {
        int st = 0;
        if (!getStaInfo(record->sta_ssid, record->sta_password, &st)) {
            log_e("getStaInfo failed");
            return 0;
        }
        record->sta_state = st;
    }
    return 1;
}

int uci_set_option(const char* config, const char* section, const char* option, const char* value) {
    if (!config || !section || !option || !value) return -1;
    return svc::bus().uci_set(std::string(config) + "." + section + "." + option, value);
}

int uci_commit(const char* config) { return config ? svc::bus().uci_commit(config) : -1; }
