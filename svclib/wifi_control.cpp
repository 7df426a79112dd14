// Wi-Fi control over the uci package "wireless" and the wireless service.
#include "wifi_control.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus_client.h"
#include "json_lite.h"
#include "svc_log.h"
#include "sys_helpers.h"
#include "sys_seam.h"

namespace {

constexpr const char* kPkg = "wireless";
constexpr int kBusTimeoutMs = 30000;

// ------------------------------------------------------------ uci reading

// One "package.section[.option]=value" entry of `uci show`.
struct UciEntry {
    std::string section;
    std::string option;  // empty: value is the section's type
    std::string value;
};

// Parses `uci show` output. Values are quoted ('it'\''s', lists as
// several quoted words joined by a space); a quoted value may span lines.
std::vector<UciEntry> parse_show(const std::string& text) {
    std::vector<UciEntry> out;
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t eq = text.find('=', i);
        size_t nl = text.find('\n', i);
        if (eq == std::string::npos || (nl != std::string::npos && nl < eq)) {
            if (nl == std::string::npos) break;
            i = nl + 1;
            continue;
        }
        std::string key = text.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        while (i < n && text[i] != '\n') {
            if (text[i] == '\'') {
                size_t close = text.find('\'', i + 1);
                if (close == std::string::npos) close = n;
                value.append(text, i + 1, close - i - 1);
                i = close + 1;
            } else if (text[i] == '\\' && i + 1 < n) {
                value += text[i + 1];
                i += 2;
            } else {
                value += text[i++];
            }
        }
        if (i < n) ++i;  // the line feed
        size_t d1 = key.find('.');
        if (d1 == std::string::npos) continue;
        size_t d2 = key.find('.', d1 + 1);
        UciEntry e;
        e.section = key.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1);
        if (d2 != std::string::npos) e.option = key.substr(d2 + 1);
        e.value = std::move(value);
        out.push_back(std::move(e));
    }
    return out;
}

bool read_wireless(std::vector<UciEntry>* entries) {
    bool ok = false;
    std::string text = svc::bus().uci_show(kPkg, &ok);
    if (!ok) return false;
    *entries = parse_show(text);
    return true;
}

const UciEntry* find_entry(const std::vector<UciEntry>& es, const char* section, const char* option) {
    for (const UciEntry& e : es)
        if (e.section == section && e.option == option) return &e;
    return nullptr;
}

bool section_exists(const char* section) {
    bool found = false;
    svc::bus().uci_get(std::string(kPkg) + "." + section, &found);
    return found;
}

// A missing "disabled" option, or a missing section, counts as disabled.
bool enabled(const std::vector<UciEntry>& es, const char* section) {
    const UciEntry* e = find_entry(es, section, "disabled");
    return e && e->value == "0";
}

// The first "country" option on a "wifi-device" section, upper-cased.
std::string configured_country(const std::vector<UciEntry>& es) {
    for (const UciEntry& e : es) {
        if (e.option != "country") continue;
        const UciEntry* type = find_entry(es, e.section.c_str(), "");
        if (!type || type->value != "wifi-device") continue;
        std::string c = e.value;
        for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return c;
    }
    return {};
}

int uci_set_wireless(const char* section, const char* option, const std::string& value) {
    return svc::bus().uci_set(std::string(kPkg) + "." + section + "." + option, value);
}

void copy_text(char* dst, size_t size, const std::string& src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool blank(const char* s) {
    for (; *s; ++s)
        if (!is_space(*s)) return false;
    return true;
}

// "(^\s*$|^\s*\S+\s+$|^\s+\S+\s*$)": empty, blank, or one word with white
// space before or after it.
bool bad_station_ssid(const char* s) {
    size_t n = std::strlen(s);
    size_t b = 0, e = n;
    while (b < n && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    if (b == e) return true;
    for (size_t i = b; i < e; ++i)
        if (is_space(s[i])) return false;  // more than one word
    return b > 0 || e < n;
}

// ------------------------------------------------- access point arguments

// Index 0..3 of the pending block (AP0 2.4, AP0 5, AP1 2.4, AP1 5), or -1.
int block_of(int ap, int freq) {
    if (ap == 2) ap = 0;
    if ((ap != 0 && ap != 1) || (freq != 0 && freq != 1)) return -1;
    return ap * 2 + freq;
}

enum Item { ITEM_SSID, ITEM_AUTH, ITEM_HIDDEN, ITEM_CHANNEL, ITEM_BAND, ITEM_NETMODE, ITEM_POWER, ITEM_ISOLATE };

struct PendingAp {
    unsigned set = 0;  // bit per Item
    char ssid[WIFI_SSID_BUF] = {};
    int auth = 0, encrypt = 0;
    char key[WIFI_KEY_BUF] = {};
    int hidden = 0, channel = 0, band = 0, netmode = 0, power = 0, isolate = 0;
};
PendingAp g_pending[4];

// ------------------------------------------------ the wireless service

// Last "wifi_get_detail" reply and the access point daemon it was read
// under: reused while the same daemon runs.
std::string g_detail;
long g_detail_pid = 0;
bool g_detail_valid = false;

long hostapd_pid() {
    std::string out = sys::read_command("pidof hostapd", 256);
    return std::strtol(out.c_str(), nullptr, 10);
}

bool fetch_detail() {
    long pid = hostapd_pid();
    if (pid > 0 && g_detail_valid && pid == g_detail_pid) {
        svc::nv_log("wifi is old,return ap info \n");
        return true;
    }
    if (pid <= 0) svc::nv_log("PID is 0, wifi not run\n");
    svc::BusClient& b = svc::bus();
    if (b.ubus_lookup("wireless") != svc::UBUS_STATUS_OK) {
        svc::nv_log("ERR_SERVICE_NOT_FOUND");
        return false;
    }
    std::string reply;
    if (b.ubus_invoke("wireless", "wifi_get_detail", "{}", &reply, kBusTimeoutMs) != 0) return false;
    g_detail = std::move(reply);
    g_detail_pid = pid;
    g_detail_valid = true;
    return true;
}

const char* if_name(int freq) { return freq == 1 ? "wifi_if_5G" : "wifi_if_24G"; }

// A value of the current settings: "wireless/AP<n>/<if>/<leaf>".
bool detail_value(int ap, int freq, const char* leaf, std::string* out) {
    if (block_of(ap, freq) < 0 || !fetch_detail()) return false;
    if (ap == 2) ap = 0;
    std::string path = std::string("wireless/AP") + static_cast<char>('0' + ap) + "/" + if_name(freq) + "/" + leaf;
    return svc::json::find(g_detail, path, out);
}

bool detail_int(int ap, int freq, const char* leaf, int* out) {
    std::string v;
    if (!detail_value(ap, freq, leaf, &v)) return false;
    if (v == "auto") {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || n < -1000000 || n > 1000000) return false;
    *out = static_cast<int>(n);
    return true;
}

// Encryption text -> codes (the read-back rule).
void decode_encryption(const std::string& text, int* auth, int* encrypt) {
    size_t plus = text.find('+');
    std::string prefix = text.substr(0, plus);
    if (prefix.compare(0, 4, "psk2") == 0)
        *auth = WIFI_AUTH_WPA2;
    else if (prefix.compare(0, 3, "psk") == 0)
        *auth = WIFI_AUTH_WPA;
    else if (prefix.compare(0, 5, "mixed") == 0)
        *auth = WIFI_AUTH_WPA_WPA2;
    else if (prefix.compare(0, 3, "wep") == 0)
        *auth = WIFI_AUTH_WEP;
    else
        *auth = WIFI_AUTH_OPEN;
    if (*auth == WIFI_AUTH_WEP) {
        *encrypt = text.find("+shared") != std::string::npos ? WIFI_ENC_WEP_SHARED : WIFI_ENC_NONE;
        return;
    }
    if (plus == std::string::npos) {
        *encrypt = *auth == WIFI_AUTH_OPEN ? WIFI_ENC_NONE : *auth;
        return;
    }
    int enc = 0;
    std::string rest = text.substr(plus);
    if (rest.find("+ccmp") != std::string::npos || rest.find("+aes") != std::string::npos) enc |= WIFI_ENC_AES;
    if (rest.find("+tkip") != std::string::npos) enc |= WIFI_ENC_TKIP;
    *encrypt = enc;
}

// Codes -> encryption text; nullptr for a pair that has none. Only texts
// the wireless service takes ("none", "psk+ccmp", "psk+tkip+ccmp", "psk2",
// "psk2+tkip+ccmp", "mixed-psk+aes", "mixed-psk", "wep+shared"): TKIP alone
// and open WEP have none, so they are refused rather than sent as a text the
// service does not know.
const char* encode_encryption(int auth, int encrypt) {
    switch (auth) {
        case WIFI_AUTH_OPEN: return "none";
        case WIFI_AUTH_WPA:
            return encrypt == WIFI_ENC_AES ? "psk+ccmp" : encrypt == WIFI_ENC_AES_TKIP ? "psk+tkip+ccmp" : nullptr;
        case WIFI_AUTH_WPA2:
            return encrypt == WIFI_ENC_AES ? "psk2" : encrypt == WIFI_ENC_AES_TKIP ? "psk2+tkip+ccmp" : nullptr;
        case WIFI_AUTH_WPA_WPA2:
            return encrypt == WIFI_ENC_AES ? "mixed-psk+aes" : encrypt == WIFI_ENC_AES_TKIP ? "mixed-psk" : nullptr;
        case WIFI_AUTH_WEP: return encrypt == WIFI_ENC_WEP_SHARED ? "wep+shared" : nullptr;
        default: return nullptr;
    }
}

const char* netmode_text(int mode) {
    switch (mode) {
        case WIFI_NET_11B: return "11b";
        case WIFI_NET_11G: return "11g";
        case WIFI_NET_11BG: return "11bg";
        case WIFI_NET_11NG: return "11ng";
        case WIFI_NET_11A: return "11a";
        case WIFI_NET_11NA: return "11na";
        case WIFI_NET_11AC: return "11ac";
        default: return nullptr;
    }
}

int netmode_code(const std::string& text) {
    for (int m = WIFI_NET_11B; m <= WIFI_NET_11AC; ++m)
        if (text == netmode_text(m)) return m;
    return 0;
}

const char* bandwidth_text(int band, int freq) {
    if (band == 0) return "VHT20";
    return freq == 1 ? "VHT80" : "VHT40";
}

// Every public call holds the library's lock: the pending table and the
// cached service reply are process-wide, and callers are the main loop
// (the web API) and the module job worker (the board's WLAN lines). The
// lock is recursive only so that it never matters which public call uses
// which.
std::recursive_mutex g_lock;

struct Serialized {
    std::lock_guard<std::recursive_mutex> hold{g_lock};
};

}  // namespace

// ---------------------------------------------------------------- modes

int get_wifi_mode() {
    const Serialized one_at_a_time;
    std::vector<UciEntry> es;
    if (!read_wireless(&es)) return WIFI_MODE_AP;
    bool ap0_2 = enabled(es, "AP0_2G"), ap0_5 = enabled(es, "AP0_5G");
    bool ap1_2 = enabled(es, "AP1_2G"), ap1_5 = enabled(es, "AP1_5G");
    bool sta = enabled(es, "STA0");
    bool ap0 = ap0_2 || ap0_5, ap1 = ap1_2 || ap1_5;
    if (ap0 && !sta && !ap1_2) return WIFI_MODE_AP;
    if (!ap0 && !ap1 && sta) return WIFI_MODE_STA;
    if (ap0 && ap1 && !sta) return WIFI_MODE_AP_AP;
    if (ap0 && sta && !ap1_2) return WIFI_MODE_AP_STA;
    return WIFI_MODE_OTHER;
}

int set_wifi_mode(int mode) {
    const Serialized one_at_a_time;
    if (mode < 0 || mode == WIFI_MODE_OTHER || mode > WIFI_MODE_OFF) return 0;
    if (mode == get_wifi_mode()) {
        sys::run_command("/etc/init.d/cwlan reload");
        return 1;
    }
    if (!section_exists("AP0_2G") || !section_exists("STA0")) return 0;
    struct Row {
        const char* ap0;  // AP0_2G, STA0, AP1_2G "disabled"; nullptr: left alone
        const char* sta;
        const char* ap1;
    };
    // Per mode: with an AP1_2G section, and without it (ap0 nullptr: refused).
    static const Row kWithAp1[6] = {{"0", "1", "1"}, {nullptr, nullptr, nullptr}, {"0", "1", "0"},
                                    {"0", "0", "1"}, {nullptr, nullptr, nullptr}, {"1", "1", "1"}};
    static const Row kWithoutAp1[6] = {{"0", "1", nullptr},         {"1", "0", nullptr},
                                       {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr}, {"1", "1", nullptr}};
    bool has_ap1 = section_exists("AP1_2G");
    const Row& r = (has_ap1 ? kWithAp1 : kWithoutAp1)[mode];
    if (!r.ap0) return 0;
    if (has_ap1) {
        uci_set_wireless("AP0_2G", "disabled", r.ap0);
        uci_set_wireless("STA0", "disabled", r.sta);
        uci_set_wireless("AP1_2G", "disabled", r.ap1);
    } else {
        uci_set_wireless("STA0", "disabled", r.sta);
        uci_set_wireless("AP0_2G", "disabled", r.ap0);
    }
    svc::bus().uci_commit(kPkg);
    sys::run_command("/etc/init.d/cwlan reload");
    return 1;
}

int norvel_if_support_5G() {
    const Serialized one_at_a_time;
    bool found = false;
    std::string type = svc::bus().uci_get("wireless.AP0_5G", &found);
    return found && !type.empty() ? 1 : 0;
}

// -------------------------------------------------------------- station

int sta_connect(const char* ssid, const char* key) {
    const Serialized one_at_a_time;
    if (!key || !ssid || bad_station_ssid(ssid)) return -1;
    if (!section_exists("STA0_if")) return -1;
    uci_set_wireless("STA0_if", "ssid", ssid);
    if (blank(key)) {
        svc::bus().uci_delete("wireless.STA0_if.key");
        uci_set_wireless("STA0_if", "encryption", "none");
    } else {
        uci_set_wireless("STA0_if", "key", key);
        uci_set_wireless("STA0_if", "encryption", "psk2");
    }
    svc::bus().uci_commit(kPkg);
    sys::run_command("/sbin/wifi >/dev/null 2>&1");
    return 1;
}

int get_sta_cfg(char* ssid, char* key) {
    const Serialized one_at_a_time;
    if (!ssid || !key) return 0;
    std::vector<UciEntry> es;
    if (!read_wireless(&es) || !find_entry(es, "STA0_if", "")) return 0;
    const UciEntry* s = find_entry(es, "STA0_if", "ssid");
    const UciEntry* k = find_entry(es, "STA0_if", "key");
    copy_text(ssid, WIFI_SSID_BUF, s ? s->value : "");
    copy_text(key, WIFI_KEY_BUF, k ? k->value : "");
    return 1;
}

int get_sta_status(int* state) {
    const Serialized one_at_a_time;
    if (!state) return 0;
    bool found = false;
    std::string ifname = svc::bus().uci_get("wireless.STA0_if.ifname", &found);
    if (!found || ifname.empty()) return 0;
    int status = -1;
    std::string out = sys::read_command(
        "wpa_cli -i " + sys::shell_quote(ifname) + " status | awk '$1 ~ /wpa_state/ {print $0}'", 1024, &status);
    if (status != 0) return 0;
    if (out.find("SCANNING") != std::string::npos)
        *state = 1;
    else if (out.find("ASSOCIATING") != std::string::npos)
        *state = 2;
    else if (out.find("COMPLETED") != std::string::npos)
        *state = 3;
    else
        *state = 0;
    return 1;
}

// --------------------------------------------------- pending AP settings

int set_ssid_plus(const char* ssid, int ap, int freq) {
    const Serialized one_at_a_time;
    int b = block_of(ap, freq);
    if (b < 0 || !ssid || !*ssid || std::strlen(ssid) >= WIFI_SSID_BUF) return 0;
    copy_text(g_pending[b].ssid, sizeof g_pending[b].ssid, ssid);
    g_pending[b].set |= 1u << ITEM_SSID;
    return 1;
}

int set_auth_plus(const char* key, int auth, int encrypt, int ap, int freq) {
    const Serialized one_at_a_time;
    int b = block_of(ap, freq);
    if (b < 0) return 0;
    if (auth == WIFI_AUTH_OPEN) encrypt = WIFI_ENC_NONE;
    if (!encode_encryption(auth, encrypt)) return 0;
    std::string k = auth == WIFI_AUTH_OPEN || !key ? std::string() : std::string(key);
    // WPA pass phrases 8 to 63 characters (64: a hexadecimal key); WEP keys
    // 5 or 13 characters, or 10 or 26 hexadecimal digits.
    if (auth == WIFI_AUTH_WEP && k.size() != 5 && k.size() != 10 && k.size() != 13 && k.size() != 26) return 0;
    if (auth != WIFI_AUTH_OPEN && auth != WIFI_AUTH_WEP && (k.size() < 8 || k.size() > 64)) return 0;
    PendingAp& p = g_pending[b];
    p.auth = auth;
    p.encrypt = encrypt;
    copy_text(p.key, sizeof p.key, k);
    p.set |= 1u << ITEM_AUTH;
    return 1;
}

namespace {
int set_item(int ap, int freq, Item item, int value, int PendingAp::*field) {
    int b = block_of(ap, freq);
    if (b < 0) return 0;
    g_pending[b].*field = value;
    g_pending[b].set |= 1u << item;
    return 1;
}
}  // namespace

int set_band_plus(int band, int ap, int freq) {
    const Serialized one_at_a_time;
    if (band < 0 || band > 1) return 0;
    return set_item(ap, freq, ITEM_BAND, band, &PendingAp::band);
}

int set_channel_plus(int channel, int ap, int freq) {
    const Serialized one_at_a_time;
    if (block_of(ap, freq) < 0) return 0;
    std::string country;
    if (freq == 0) {
        std::vector<UciEntry> es;
        if (read_wireless(&es)) country = configured_country(es);
    }
    if (!wifi_channel_allowed(channel, freq, country.c_str())) return 0;
    return set_item(ap, freq, ITEM_CHANNEL, channel, &PendingAp::channel);
}

int set_netmode_plus(int mode, int ap, int freq) {
    const Serialized one_at_a_time;
    if (mode != WIFI_NET_11BG && mode != WIFI_NET_11NG && mode != WIFI_NET_11NA && mode != WIFI_NET_11AC) return 0;
    return set_item(ap, freq, ITEM_NETMODE, mode, &PendingAp::netmode);
}

int set_hidden_plus(int hidden, int ap, int freq) {
    const Serialized one_at_a_time;
    if (hidden != 0 && hidden != 1) return 0;
    return set_item(ap, freq, ITEM_HIDDEN, hidden, &PendingAp::hidden);
}

int set_isolate_plus(int isolate, int ap, int freq) {
    const Serialized one_at_a_time;
    if (isolate != 0 && isolate != 1) return 0;
    return set_item(ap, freq, ITEM_ISOLATE, isolate, &PendingAp::isolate);
}

// ---------------------------------------------------- current AP settings

int get_ssid_plus(char* ssid, int ap, int freq) {
    const Serialized one_at_a_time;
    std::string v;
    if (!ssid || !detail_value(ap, freq, "ssid0/ssid", &v)) return 0;
    copy_text(ssid, WIFI_SSID_BUF, v);
    return 1;
}

int get_auth_plus(int* auth, int* encrypt, char* key, int ap, int freq) {
    const Serialized one_at_a_time;
    std::string enc;
    if (!auth || !encrypt || !key || !detail_value(ap, freq, "ssid0/encryption", &enc)) return 0;
    decode_encryption(enc, auth, encrypt);
    std::string k;
    detail_value(ap, freq, *auth == WIFI_AUTH_WEP ? "ssid0/key1" : "ssid0/key", &k);
    copy_text(key, WIFI_KEY_BUF, k);
    return 1;
}

int get_band_plus(int* band, int ap, int freq) {
    const Serialized one_at_a_time;
    std::string v;
    if (!band || !detail_value(ap, freq, "bandwidth", &v)) return 0;
    if (v.find("20") != std::string::npos)
        *band = 0;
    else if (v.find("40") != std::string::npos || v.find("80") != std::string::npos)
        *band = 1;
    else
        return 0;
    return 1;
}

int get_channel_plus(int* channel, int ap, int freq) {
    const Serialized one_at_a_time;
    return channel && detail_int(ap, freq, "channel", channel);
}

int get_netmode_plus(int* mode, int ap, int freq) {
    const Serialized one_at_a_time;
    std::string v;
    if (!mode || !detail_value(ap, freq, "net_mode", &v)) return 0;
    int m = netmode_code(v);
    if (!m) return 0;
    *mode = m;
    return 1;
}

int get_hidden_plus(int* hidden, int ap, int freq) {
    const Serialized one_at_a_time;
    return hidden && detail_int(ap, freq, "ssid0/hidden", hidden);
}

int get_isolate_plus(int* isolate, int ap, int freq) {
    const Serialized one_at_a_time;
    return isolate && detail_int(ap, freq, "ssid0/isolate", isolate);
}

// ---------------------------------------------------------- apply

namespace {

// The request members of one block whose pending values differ from the
// current ones; empty when nothing differs.
std::string changed_members(int ap, int freq, const PendingAp& p) {
    std::string m;
    auto add = [&m](const char* name, const std::string& value) {
        m += (m.empty() ? "" : ",") + svc::json::quote(name) + ":" + svc::json::quote(value);
    };
    auto has = [&p](Item i) { return (p.set >> i) & 1u; };
    int cur = 0;
    if (has(ITEM_NETMODE) && !(get_netmode_plus(&cur, ap, freq) && cur == p.netmode)) {
        svc::nv_log("set mode =%d\n", p.netmode);
        add("net_mode", netmode_text(p.netmode));
    }
    if (has(ITEM_CHANNEL) && !(get_channel_plus(&cur, ap, freq) && cur == p.channel)) {
        svc::nv_log("set channel =%d\n", p.channel);
        add("channel", std::to_string(p.channel));
    }
    if (has(ITEM_BAND) && !(get_band_plus(&cur, ap, freq) && cur == p.band)) {
        svc::nv_log("set band =%d\n", p.band);
        add("bandwidth", bandwidth_text(p.band, freq));
    }
    if (has(ITEM_HIDDEN) && !(get_hidden_plus(&cur, ap, freq) && cur == p.hidden)) {
        svc::nv_log("set hidden =%d\n", p.hidden);
        add("hidden", std::to_string(p.hidden));
    }
    if (has(ITEM_ISOLATE) && !(get_isolate_plus(&cur, ap, freq) && cur == p.isolate)) {
        svc::nv_log("set isolate =%d\n", p.isolate);
        add("isolate", std::to_string(p.isolate));
    }
    if (has(ITEM_SSID)) {
        char ssid[WIFI_SSID_BUF];
        if (!(get_ssid_plus(ssid, ap, freq) && std::strcmp(ssid, p.ssid) == 0)) {
            svc::nv_log("set ssid =%s\n", p.ssid);
            add("ssid", p.ssid);
        }
    }
    if (has(ITEM_AUTH)) {
        int auth = -1, enc = -1;
        char key[WIFI_KEY_BUF] = {};
        bool read = get_auth_plus(&auth, &enc, key, ap, freq);
        bool auth_diff = !read || auth != p.auth;
        bool enc_diff = !read || enc != p.encrypt;
        bool key_diff = p.auth != WIFI_AUTH_OPEN && (!read || std::strcmp(key, p.key) != 0);
        if (auth_diff) svc::nv_log("set auth =%d\n", p.auth);
        if (enc_diff) svc::nv_log("set encrypt =%d\n", p.encrypt);
        if (key_diff) svc::nv_log("set pwd =%s\n", p.key);
        if (auth_diff || enc_diff || key_diff) {
            add("encryption", encode_encryption(p.auth, p.encrypt));
            if (p.auth != WIFI_AUTH_OPEN) add(p.auth == WIFI_AUTH_WEP ? "key1" : "key", p.key);
        }
    }
    return m;
}

}  // namespace

int restore_wifi() {
    const Serialized one_at_a_time;
    bool changed = false;
    int result = 1;
    for (int ap = 0; ap <= 1; ++ap) {
        for (int freq = 0; freq <= 1; ++freq) {
            PendingAp& p = g_pending[block_of(ap, freq)];
            if (!p.set) continue;
            std::string members = changed_members(ap, freq, p);
            if (members.empty()) {
                p.set = 0;
                continue;
            }
            changed = true;
            members += ",\"multi_ssid\":\"0\"";
            std::string msg = std::string("{\"wifi_device\":\"AP") + static_cast<char>('0' + ap) +
                              "\",\"ssid_index\":0," + svc::json::quote(if_name(freq)) + ":{" + members + "}}";
            svc::BusClient& b = svc::bus();
            if (b.ubus_lookup("wireless") != svc::UBUS_STATUS_OK) {
                svc::nv_log("ERR_SERVICE_NOT_FOUND");
                result = 0;
                continue;
            }
            if (b.ubus_invoke("wireless", "wifi_set_2.4g", msg, nullptr, kBusTimeoutMs) != 0) {
                svc::nv_log("wifi_set_2.4g failed");
                result = 0;
                continue;
            }
            p.set = 0;
            g_detail_valid = false;  // the service's settings moved on
        }
    }
    if (!changed) svc::nv_log("NO change\n");
    return result;
}

void wifi_control_reset_for_tests() {
    const Serialized one_at_a_time;
    for (PendingAp& p : g_pending) p = PendingAp{};
    g_detail.clear();
    g_detail_pid = 0;
    g_detail_valid = false;
}
