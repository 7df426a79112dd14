// The configuration keywords that drive the module's own hardware: CAMERA
// (stream switches, backlight), VIDEO (backlight while recording),
// POWEROFF, WLAN0 (access point) and WLAN1 (station). Positions are
// counted from 0 at the line's '#'. POWEROFF and the Wi-Fi apply of the
// WLAN lines wait on bus calls and "wifi reload": they run on the module
// job worker (module_jobs.h), never on the main loop.
#include <cstring>
#include <string>

#include "dev_commands.h"
#include "line_fields.h"
#include "log/elog.h"
#include "module_jobs.h"
#include "state/camera_switches.h"
#include "state/config_records.h"
#include "sys_seam.h"
#include "text_compare.h"
#include "ubus_service.h"
#include "wifi/wifi_settings.h"

namespace {

constexpr const char* kBacklightTrigger =
    "/usrdata/v4l2-utils/bin/v4l2-ctl --device=/dev/video0 --set-ctrl=backlight_compensation=2";
constexpr const char* kBacklightNormal =
    "/usrdata/v4l2-utils/bin/v4l2-ctl --device=/dev/video0 --set-ctrl=backlight_compensation=0";

bool running(const char* program) { return sys::run_command(std::string("pidof ") + program + " > /dev/null") == 0; }

void unknown(const char* line) { log_w("unkonwn command:%s", line); }

// ------------------------------------------------------------------ CAMERA

// A stake-out or aiming stream: ON sets its switch, OFF clears it and
// stops the stream program if it runs.
void camera_stream(const char* line, const char* value, CameraSwitch stream, const char* program) {
    if (StartsWith_Aa(value, "ON")) {
        set_camera_switch(stream, 1);
    } else if (StartsWith_Aa(value, "OFF")) {
        set_camera_switch(stream, 0);
        if (running(program)) {
            log_v("%s is running, kill it...", program);
            sys::run_command(std::string("killall -9 ") + program);
        }
    } else {
        unknown(line);
    }
}

void vision_power(const char* line, const char* value) {
    if (StartsWith_Aa(value, "ON")) {
        set_camera_switch(CameraSwitch::vision, 1);
        if (!running("cq50")) {
            sys::run_command("killall -9 uvc_stream_STAKEOUT");
            log_i("cq50 is not running, starting it...");
            sys::run_command("/usrdata/cq50 -w 1920 -h 1080 &");
        }
    } else if (StartsWith_Aa(value, "OFF")) {
        set_camera_switch(CameraSwitch::vision, 0);
        if (running("cq50")) {
            log_i("cq50 is running, kill it...");
            sys::run_command("killall -9 cq50");
        }
    } else {
        unknown(line);
    }
}

void backlight(const char* line, const char* value, const char* on_word, const char* off_word) {
    if (StartsWith_Aa(value, on_word))
        sys::run_command(kBacklightTrigger);
    else if (StartsWith_Aa(value, off_word))
        sys::run_command(kBacklightNormal);
    else
        unknown(line);
}

// ------------------------------------------------------------------- WLAN

// The parameter text of a WLAN line: from position 11 up to CR, LF or the
// end, at most 127 characters, printable ones ('!' to '~') only.
bool wlan_text(const char* line, char (&text)[128]) {
    std::memset(text, 0, sizeof text);
    if (CharAt(line, 10) != ',') {
        unknown(line);
        return false;
    }
    size_t n = 0;
    for (const char* p = line + 11; *p && *p != '\r' && *p != '\n' && n < sizeof text - 1; ++p) {
        if (*p >= '!' && *p <= '~')
            text[n++] = *p;
        else
            unknown(line);
    }
    return true;
}

// The next field of text from *pos up to one of the stop characters (or
// the end), copied into field; *pos moves past the separator.
void next_field(const char* text, size_t* pos, const char* stops, char* field, size_t size) {
    size_t b = *pos, e = b;
    while (text[e] && !std::strchr(stops, text[e])) ++e;
    std::string v(text + b, e - b);
    CopyField(field, size, v.c_str());
    *pos = text[e] ? e + 1 : e;
}

// A field of the Wi-Fi block as text (fields may fill their whole size).
std::string text_of(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }
#define FIELD_TEXT(f) text_of(f, sizeof f)

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// next_field, then the value logged as "<label>:<value>".
void take(const char* text, size_t* pos, const char* stops, char* field, size_t size, const char* label) {
    next_field(text, pos, stops, field, size);
    log_i("%s:%s", label, text_of(field, size).c_str());
}

WifiApStaPara s_wlan0_applied;  // the block WLAN0 applied last (none after a start)
bool s_wlan0_applied_set = false;
WifiApStaPara s_wlan1_applied;  // the block WLAN1 applied last

// SetWifiMode_Para on the job worker, with the block as it is now.
void apply_wifi_later(const char* what, const WifiApStaPara& block) {
    post_module_job(
        what, [block] { SetWifiMode_Para(block); }, what);
}

}  // namespace

void ExecuteCMD_DEV_CAMERA(const char* line) {
    char sep = CharAt(line, 11);
    if (sep != ',' && sep != '.') {
        unknown(line);
        return;
    }
    const char* sub = TextAt(line, 12);
    if (StartsWith_Aa(sub, "STAKEOUT") && CharAt(line, 20) == ',') {
        camera_stream(line, TextAt(line, 21), CameraSwitch::stakeout, "uvc_stream_STAKEOUT");
    } else if (StartsWith_Aa(sub, "AIM") && CharAt(line, 15) == ',') {
        camera_stream(line, TextAt(line, 16), CameraSwitch::aim, "uvc_stream_AIM");
    } else if (StartsWith_Aa(sub, "VISION") && CharAt(line, 18) == '.' && StartsWith_Aa(TextAt(line, 19), "POWER,")) {
        vision_power(line, TextAt(line, 25));
    } else if (StartsWith_Aa(sub, "VISION") && CharAt(line, 18) == '.' && StartsWith_Aa(TextAt(line, 19), "MODE,")) {
        backlight(line, TextAt(line, 24), "TRIGGER", "NORMAL");
    } else {
        unknown(line);
    }
}

void ExecuteCMD_DEV_VIDEO(const char* line) {
    if (CharAt(line, 10) != '.' || !StartsWith_Aa(TextAt(line, 11), "RECORD") || CharAt(line, 17) != ',') {
        unknown(line);
        return;
    }
    backlight(line, TextAt(line, 18), "START", "END");
}

void ExecuteCMD_DEV_POWEROFF(const char*) {
    post_module_job("POWEROFF", [] {
        if (power_off() == 0) log_e("shutdown faild\n");
    });
}

namespace {

// The parameter text of a WLAN line when it differs from the one kept in
// `kept` (which then takes it); false when it is the same or malformed.
bool new_wlan_text(const char* line, char (&kept)[128], const char* name, bool log_change, char (&text)[128]) {
    if (!wlan_text(line, text)) return false;
    if (std::strncmp(text, kept, sizeof text) == 0) {
        log_i("%s is same, no need to set", name);
        return false;
    }
    if (log_change) {
        log_i("%s is different, set it", name);
        log_i("%s:%s", name, text);
        log_i("SysInfoConfig_current.%s:%s", name, text_of(kept, sizeof kept).c_str());
    }
    CopyField(kept, sizeof kept, text);
    return true;
}

}  // namespace

void ExecuteCMD_DEV_WLAN0(const char* line) {
    SysInfoConfig& cfg = SysInfoConfig_current;
    WifiApStaPara& w = cfg.wifi_ap_sta_auth;
    char text[128];
    if (!new_wlan_text(line, cfg.WLAN0_Para, "WLAN0_Para", true, text)) return;

    if (std::strstr(text, "DISABLE")) {
        log_i("DISABLE WLAN0");
        CopyField(w.ApMode, sizeof w.ApMode, "DISABLE");
        return;
    }
    if (std::strstr(text, "ERROR")) {
        log_w("WLAN0 Para ERROR, set default value");
        CopyField(w.ApMode, sizeof w.ApMode, "AP0");
        CopyField(w.ApSsid, sizeof w.ApSsid, FIELD_TEXT(cfg.SERIAL).c_str());
        CopyField(w.ApEncrypt, sizeof w.ApEncrypt, "WPA");
        CopyField(w.ApPassword, sizeof w.ApPassword, "71075248");
        CopyField(w.ApCipher, sizeof w.ApCipher, "AUTO");
    } else if (!std::strstr(text, "AP")) {
        unknown(line);
    } else {
        size_t pos = 0;
        take(text, &pos, ",", w.ApMode, sizeof w.ApMode, "mode");
        take(text, &pos, ",", w.ApSsid, sizeof w.ApSsid, "ssid");
        take(text, &pos, ",*", w.ApPassword, sizeof w.ApPassword, "password");
        char enc[sizeof w.ApEncrypt];
        size_t enc_at = pos;
        next_field(text, &pos, ",", enc, sizeof enc);
        std::string token(text + enc_at, pos - enc_at);
        // "WPA" also covers "WPA2" and "WPA&WPA2"
        bool known = StartsWith_Aa(token.c_str(), "WPA") || StartsWith_Aa(token.c_str(), "OPEN");
        if (known && !has(token, "OK*")) {
            CopyField(w.ApEncrypt, sizeof w.ApEncrypt, enc);
            log_i("encrypt:%s", FIELD_TEXT(w.ApEncrypt).c_str());
        }
        take(text, &pos, ",", w.ApCipher, sizeof w.ApCipher, "cipher");
        take(text, &pos, ",*", w.ApChannel, sizeof w.ApChannel, "channel");
    }
    if (has(FIELD_TEXT(w.ApMode), "AP")) {
        if (s_wlan0_applied_set && std::memcmp(&s_wlan0_applied, &w, sizeof w) == 0) {
            log_i("WLAN0_Para is same, no need to set");
            return;
        }
        s_wlan0_applied = w;
        s_wlan0_applied_set = true;
        apply_wifi_later("WLAN0", w);
    }
}

void ExecuteCMD_DEV_WLAN1(const char* line) {
    if (!StartsWith_Aa(line, "#SET")) return;
    SysInfoConfig& cfg = SysInfoConfig_current;
    WifiApStaPara& w = cfg.wifi_ap_sta_auth;
    char text[128];
    if (!new_wlan_text(line, cfg.WLAN1_Para, "WLAN1_Para", false, text)) return;

    if (!std::strstr(text, "STA") && !std::strstr(text, "DISABLE") && !std::strstr(text, "ERROR")) {
        unknown(line);
    } else {
        size_t pos = 0;
        take(text, &pos, ",", w.StaMode, sizeof w.StaMode, "mode");
        std::string mode = FIELD_TEXT(w.StaMode);
        if (has(mode, "DISABLE")) {
            log_i("DISABLE WLAN1");
            return;
        }
        if (has(mode, "ERROR")) {
            log_w("WLAN1 Para ERROR, set default value");
            return;
        }
        take(text, &pos, ",", w.StaSsid, sizeof w.StaSsid, "ssid");
        take(text, &pos, ",", w.StaPassword, sizeof w.StaPassword, "password");
        take(text, &pos, ",", w.StaEncrypt, sizeof w.StaEncrypt, "encrypt");
        take(text, &pos, ",*", w.StaCipher, sizeof w.StaCipher, "cipher");
    }
    s_wlan1_applied = w;
    apply_wifi_later("WLAN1", w);
}

void SetWifiMode_Para(WifiApStaPara block) {
    std::string ap_mode = FIELD_TEXT(block.ApMode);
    if (has(ap_mode, "DISABLE")) {
        log_i("ql_wifi_disable success");
        return;
    }
    if (!has(ap_mode, "AP") || !has(FIELD_TEXT(block.StaMode), "STA")) return;
    std::string ssid = FIELD_TEXT(block.StaSsid);
    std::string key = FIELD_TEXT(block.StaPassword);
    setWifiMode("ap+sta");
    SetWifiStaConnect(ssid.c_str(), key.c_str());
    // Values from the board: uci_set_option quotes them for the shell.
    uci_set_option("wireless", "STA0", "disabled", "0");
    uci_set_option("wireless", "STA0_if", "ssid", ssid.c_str());
    uci_set_option("wireless", "STA0_if", "key", key.c_str());
    uci_commit("wireless");
    sys::run_command("wifi reload");
}

void dev_wifi_camera_reset_for_tests() {
    std::memset(&s_wlan0_applied, 0, sizeof s_wlan0_applied);
    s_wlan0_applied_set = false;
    std::memset(&s_wlan1_applied, 0, sizeof s_wlan1_applied);
}
