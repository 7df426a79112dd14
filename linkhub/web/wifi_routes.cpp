#include "web/wifi_routes.h"

#include "web/web_routes.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/elog.h"
#include "net/mg.h"
#include "state/wifi_info.h"
#include "sys_seam.h"
#include "wifi/wifi_settings.h"
#include "wifi_control.h"

namespace {

// Every form variable of these routes is fetched into this many bytes.
constexpr size_t kVarBuf = 128;

// Decimal value of a request variable, like atoi but without its undefined
// overflow: values beyond int saturate (and fail every range check).
int decimal(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The "{code, msg}" replies of "/api/setWifi" and "/api/getWifi".
void reply_code(mg_connection* c, int status, const char* msg) {
    mg_http_reply(c, status, "", "{\"code\": %d,\r\n\"msg\":\"%s\"\r\n}", status, msg);
}

// ------------------------------------------------------- /api/setWifi

// The limits of one variable of "/api/setWifi": its length, and for the
// numbers their value (0..max_value, compared unsigned so that negative
// values fail too; max_value < 0: not a number).
struct VarRule {
    const char* name;
    size_t max_len;
    const char* len_log;
    const char* len_msg;
    int max_value;
    const char* value_log;
    const char* value_msg;
};

constexpr VarRule kApSsid{"ap_ssid", 33, "ap_ssid len error\n", "ap_ssid len error setWifi failed", -1, "", ""};
constexpr VarRule kApPasswd{"ap_passwd", 64, "ap_passwd len error\n", "ap_passwd len error setWifi failed", -1, "", ""};
constexpr VarRule kAuthType{"auth_type", 16, "encryption len error\n", "auth_type len error setWifi failed", -1,
                            "",          ""};
constexpr VarRule kEncryptMode{
    "encrypt_mode", 16, "encrypt_mode len error\n", "encrypt_mode len error setWifi failed", -1, "", ""};
constexpr VarRule kChannel{"channel",
                           4,
                           "channel len error\n",
                           "channel len error setWifi failed",
                           14,
                           "channel value error\n",
                           "channel value error setWifi failed"};
constexpr VarRule kBand{"band",
                        4,
                        "band len error\n",
                        "band len error setWifi failed",
                        1,
                        "band value error\n",
                        "band value error setWifi failed"};
constexpr VarRule kStaSsid{"sta_ssid", 33, "ssid len error\n", "sta_ssid len error setWifi failed", -1, "", ""};
constexpr VarRule kStaPasswd{"sta_passwd", 33, "sta_passwd len error\n", "sta_passwd len error setWifi failed", -1,
                             "",           ""};

// Reads, logs and checks one variable; a failure is answered here (400).
bool read_checked(mg_connection* c, const mg_http_message* hm, const VarRule& rule, char (&buf)[kVarBuf]) {
    web::form_var(hm, rule.name, buf, sizeof buf);
    log_i("%s=%s\n", rule.name, buf);
    if (std::strlen(buf) > rule.max_len) {
        log_e("%s", rule.len_log);
        reply_code(c, 400, rule.len_msg);
        return false;
    }
    if (rule.max_value >= 0 && static_cast<unsigned>(decimal(buf)) > static_cast<unsigned>(rule.max_value)) {
        log_e("%s", rule.value_log);
        reply_code(c, 400, rule.value_msg);
        return false;
    }
    return true;
}

// The access point's six variables, then SetWifiAPInfo; false once answered.
bool apply_ap(mg_connection* c, const mg_http_message* hm) {
    char ssid[kVarBuf], passwd[kVarBuf], auth[kVarBuf], encrypt[kVarBuf], channel[kVarBuf], band[kVarBuf];
    if (!read_checked(c, hm, kApSsid, ssid) || !read_checked(c, hm, kApPasswd, passwd) ||
        !read_checked(c, hm, kAuthType, auth) || !read_checked(c, hm, kEncryptMode, encrypt) ||
        !read_checked(c, hm, kChannel, channel) || !read_checked(c, hm, kBand, band))
        return false;
    if (!wifi_encryption_offered(auth, encrypt)) {
        log_e("encrypt_mode %s is not offered with %s\n", encrypt, auth);
        reply_code(c, 400, "encrypt_mode TKIP alone is not offered, use AES or AES_TKIP setWifi failed");
        return false;
    }
    if (SetWifiAPInfo(ssid, passwd, auth, encrypt, decimal(channel), decimal(band)) != 1) {
        reply_code(c, 400, "setWifiAPInfo failed");
        return false;
    }
    return true;
}

// The station's two variables, then SetWifiStaConnect; false once answered.
// A refused connect is a failure: nothing was configured.
bool apply_sta(mg_connection* c, const mg_http_message* hm) {
    char ssid[kVarBuf], passwd[kVarBuf];
    if (!read_checked(c, hm, kStaSsid, ssid) || !read_checked(c, hm, kStaPasswd, passwd)) return false;
    if (SetWifiStaConnect(ssid, passwd) == -1) {
        reply_code(c, 400, "setWifiStaConnect failed");
        return false;
    }
    return true;
}

bool is_type(const char* type, const char* lower, const char* upper) {
    return std::strcmp(type, lower) == 0 || std::strcmp(type, upper) == 0;
}

// -------------------------------------------------------- /api/getWifi

const char* const kApReply =
    "{\"code\": %d,\r\n\"msg\":\"getWifi success\",\r\n\"data\": {\"type\":\"%s\",\r\n\"ap_ssid\":\"%s\",\r\n"
    "\"ap_passwd\":\"%s\",\r\n\"auth_type\":\"%s\",\r\n\"encrypt_mode\":\"%s\",\r\n\"channel\":\"%d\",\r\n"
    "\"band\":\"%d\",\r\n\"connectionstatus\":\"%d\"}}";
const char* const kApStaReply =
    "{\"code\": %d,\r\n\"msg\":\"getWifi success\",\r\n\"data\": {\"type\":\"%s\",\r\n\"ap_ssid\":\"%s\",\r\n"
    "\"ap_passwd\":\"%s\",\r\n\"auth_type\":\"%s\",\r\n\"encrypt_mode\":\"%s\",\r\n\"channel\":\"%d\",\r\n"
    "\"band\":\"%d\",\r\n\"sta_ssid\":\"%s\",\r\n\"sta_passwd\":\"%s\",\r\n\"connectionstatus\":\"%d\"}}";
// Station only: the station's part of the reply above.
const char* const kStaReply =
    "{\"code\": %d,\r\n\"msg\":\"getWifi success\",\r\n\"data\": {\"type\":\"%s\",\r\n\"sta_ssid\":\"%s\",\r\n"
    "\"sta_passwd\":\"%s\",\r\n\"connectionstatus\":\"%d\"}}";

constexpr int kStaCompleted = 3;

}  // namespace

void route_setwifichannel(mg_connection* c, mg_http_message* hm) {
    int ap;
    switch (get_wifi_mode()) {
        case WIFI_MODE_AP:
        case WIFI_MODE_AP_AP: ap = 0; break;  // two access points: the first one
        case WIFI_MODE_AP_STA: ap = 2; break;
        default: {
            int err = errno;
            log_e("\nselect_ap_index failed!\n");
            mg_http_reply(c, 400, "", "{\"msg\": select_ap_index failed:%s}\r\n", std::strerror(err));
            return;
        }
    }
    char text[kVarBuf];
    web::form_var(hm, "channel", text, sizeof text);
    int channel = decimal(text);
    if (set_channel_plus(channel, ap, 0) == 0) {
        int err = errno;
        log_e("\nset set_channel failed!\n");
        mg_http_reply(c, 400, "", "{\"msg\": set set_channel failed!:%s}\r\n", std::strerror(err));
        return;
    }
    log_i("\nset set_channel:%d success!\n", channel);
    mg_http_reply(c, 200, "", "{\"msg\": \r\nset set_channel success}\r\n");
    sys::sleep_ms(1000);
    log_i("\nPlease wait to restore...\n");
    restore_wifi();
    log_i("\nshut down...\n");
}

void route_setWifi(mg_connection* c, mg_http_message* hm) {
    char type[kVarBuf];
    web::form_var(hm, "type", type, sizeof type);
    bool ap_sta = is_type(type, "ap+sta", "AP+STA");
    bool ap = !ap_sta && is_type(type, "ap", "AP");
    bool sta = !ap_sta && !ap && is_type(type, "sta", "STA");
    if (!ap_sta && !ap && !sta) {
        reply_code(c, 400, "setWifi failed");
        return;
    }
    // The mode is switched before any check: a request rejected later has
    // switched it already. A mode the configuration refuses (no "AP1_2G"
    // section for the access point with the station, say) is a failure.
    if (ap) std::puts("set ap mode");
    if ((ap || ap_sta) && setWifiMode(ap ? "ap" : "ap+sta") == 0) {
        reply_code(c, 400, "setWifiMode failed");
        return;
    }
    if ((ap || ap_sta) && !apply_ap(c, hm)) return;
    if ((sta || ap_sta) && !apply_sta(c, hm)) return;
    reply_code(c, 200, "setWifi success");
}

void route_getWifi(mg_connection* c, mg_http_message* /*hm*/) {
    if (wifi_info_read(&wim) != 1) {
        log_e("wifi_info_read failed\n");
        reply_code(c, 400, "getWifi failed");
        return;
    }
    std::string mode = web::json_text(wim.mode, false), ap_ssid = web::json_text(wim.ap_ssid, false),
                ap_passwd = web::json_text(wim.ap_password, false), auth = web::json_text(wim.ap_auth, false),
                encrypt = web::json_text(wim.ap_encrypt, false), sta_ssid = web::json_text(wim.sta_ssid, false),
                sta_passwd = web::json_text(wim.sta_password, false);
    int connected = wim.sta_state == kStaCompleted ? 1 : 0;
    if (strcasecmp(wim.mode, "ap") == 0) {
        mg_http_reply(c, 200, "", kApReply, 200, mode.c_str(), ap_ssid.c_str(), ap_passwd.c_str(), auth.c_str(),
                      encrypt.c_str(), wim.ap_channel, wim.ap_band, 1);
    } else if (strcasecmp(wim.mode, "ap+sta") == 0) {
        mg_http_reply(c, 200, "", kApStaReply, 200, mode.c_str(), ap_ssid.c_str(), ap_passwd.c_str(), auth.c_str(),
                      encrypt.c_str(), wim.ap_channel, wim.ap_band, sta_ssid.c_str(), sta_passwd.c_str(), connected);
    } else if (strcasecmp(wim.mode, "sta") == 0) {
        mg_http_reply(c, 200, "", kStaReply, 200, mode.c_str(), sta_ssid.c_str(), sta_passwd.c_str(), connected);
    } else {
        reply_code(c, 400, "getWifi failed");  // no mode text wifi_info_read gives; never left unanswered
    }
}
