#include "web/wifi_routes.h"

#include "web/route_jobs.h"
#include "web/web_routes.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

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

// printf into a string (the replies' formats).
std::string text_f(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_f(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, ap2);
    va_end(ap2);
    return out;
}

// The "{code, msg}" replies of "/api/setWifi" and "/api/getWifi".
web::Reply code_reply(int status, const char* msg) {
    return web::Reply{status, "", text_f("{\"code\": %d,\r\n\"msg\":\"%s\"\r\n}", status, msg)};
}

// The body variables a route uses, read on the main loop (the request is
// gone by the time its job runs). Each is what the getter left in a
// kVarBuf-byte buffer (absent: empty).
struct Form {
    std::vector<std::pair<std::string, std::string>> vars;
    const char* get(const char* name) const {
        for (const auto& v : vars)
            if (v.first == name) return v.second.c_str();
        return "";
    }
};

Form read_form(const mg_http_message* hm, std::initializer_list<const char*> names) {
    Form f;
    for (const char* name : names) {
        char buf[kVarBuf];
        web::form_var(hm, name, buf, sizeof buf);
        f.vars.emplace_back(name, buf);
    }
    return f;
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

// Logs and checks one variable; a failure's reply (400) into *fail.
bool checked(const Form& f, const VarRule& rule, web::Reply* fail) {
    const char* v = f.get(rule.name);
    log_i("%s=%s\n", rule.name, v);
    if (std::strlen(v) > rule.max_len) {
        log_e("%s", rule.len_log);
        *fail = code_reply(400, rule.len_msg);
        return false;
    }
    if (rule.max_value >= 0 && static_cast<unsigned>(decimal(v)) > static_cast<unsigned>(rule.max_value)) {
        log_e("%s", rule.value_log);
        *fail = code_reply(400, rule.value_msg);
        return false;
    }
    return true;
}

// The access point's six variables, then SetWifiAPInfo; false with *fail.
bool apply_ap(const Form& f, web::Reply* fail) {
    for (const VarRule* r : {&kApSsid, &kApPasswd, &kAuthType, &kEncryptMode, &kChannel, &kBand})
        if (!checked(f, *r, fail)) return false;
    const char* auth = f.get(kAuthType.name);
    const char* encrypt = f.get(kEncryptMode.name);
    if (!wifi_encryption_offered(auth, encrypt)) {
        log_e("encrypt_mode %s is not offered with %s\n", encrypt, auth);
        *fail = code_reply(400, "encrypt_mode TKIP alone is not offered, use AES or AES_TKIP setWifi failed");
        return false;
    }
    if (SetWifiAPInfo(f.get(kApSsid.name), f.get(kApPasswd.name), auth, encrypt, decimal(f.get(kChannel.name)),
                      decimal(f.get(kBand.name))) != 1) {
        *fail = code_reply(400, "setWifiAPInfo failed");
        return false;
    }
    return true;
}

// The station's two variables, then SetWifiStaConnect; false with *fail.
// A refused connect is a failure: nothing was configured.
bool apply_sta(const Form& f, web::Reply* fail) {
    if (!checked(f, kStaSsid, fail) || !checked(f, kStaPasswd, fail)) return false;
    if (SetWifiStaConnect(f.get(kStaSsid.name), f.get(kStaPasswd.name)) == -1) {
        *fail = code_reply(400, "setWifiStaConnect failed");
        return false;
    }
    return true;
}

bool is_type(const char* type, const char* lower, const char* upper) {
    return std::strcmp(type, lower) == 0 || std::strcmp(type, upper) == 0;
}

// -------------------------------------------------------- /api/getWifi

constexpr const char kApReply[] =
    "{\"code\": %d,\r\n\"msg\":\"getWifi success\",\r\n\"data\": {\"type\":\"%s\",\r\n\"ap_ssid\":\"%s\",\r\n"
    "\"ap_passwd\":\"%s\",\r\n\"auth_type\":\"%s\",\r\n\"encrypt_mode\":\"%s\",\r\n\"channel\":\"%d\",\r\n"
    "\"band\":\"%d\",\r\n\"connectionstatus\":\"%d\"}}";
constexpr const char kApStaReply[] =
    "{\"code\": %d,\r\n\"msg\":\"getWifi success\",\r\n\"data\": {\"type\":\"%s\",\r\n\"ap_ssid\":\"%s\",\r\n"
    "\"ap_passwd\":\"%s\",\r\n\"auth_type\":\"%s\",\r\n\"encrypt_mode\":\"%s\",\r\n\"channel\":\"%d\",\r\n"
    "\"band\":\"%d\",\r\n\"sta_ssid\":\"%s\",\r\n\"sta_passwd\":\"%s\",\r\n\"connectionstatus\":\"%d\"}}";
// Station only: the station's part of the reply above.
constexpr const char kStaReply[] =
    "{\"code\": %d,\r\n\"msg\":\"getWifi success\",\r\n\"data\": {\"type\":\"%s\",\r\n\"sta_ssid\":\"%s\",\r\n"
    "\"sta_passwd\":\"%s\",\r\n\"connectionstatus\":\"%d\"}}";

constexpr int kStaCompleted = 3;

}  // namespace

// The Wi-Fi library's calls (bus calls of up to 30 s, its lock while a
// job runs "/sbin/wifi") run on the Wi-Fi lane, in the order the requests
// came; each request is answered when its job ends.
void route_setwifichannel(mg_connection* c, mg_http_message* hm) {
    char text[kVarBuf];
    web::form_var(hm, "channel", text, sizeof text);
    int channel = decimal(text);
    web::answer_from_job(c, web::Lane::wifi, "setwifichannel", [channel] {
        int ap;
        switch (get_wifi_mode()) {
            case WIFI_MODE_AP:
            case WIFI_MODE_AP_AP: ap = 0; break;  // two access points: the first one
            case WIFI_MODE_AP_STA: ap = 2; break;
            default: {
                int err = errno;
                log_e("\nselect_ap_index failed!\n");
                return web::Reply{400, "", text_f("{\"msg\": select_ap_index failed:%s}\r\n", std::strerror(err))};
            }
        }
        if (set_channel_plus(channel, ap, 0) == 0) {
            int err = errno;
            log_e("\nset set_channel failed!\n");
            return web::Reply{400, "", text_f("{\"msg\": set set_channel failed!:%s}\r\n", std::strerror(err))};
        }
        log_i("\nset set_channel:%d success!\n", channel);
        // Answered first, then applied (after a second, as the page expects).
        web::run_in_lane(web::Lane::wifi, "restore_wifi", [] {
            sys::sleep_ms(1000);
            log_i("\nPlease wait to restore...\n");
            restore_wifi();
            log_i("\nshut down...\n");
        });
        return web::Reply{200, "", "{\"msg\": \r\nset set_channel success}\r\n"};
    });
}

void route_setWifi(mg_connection* c, mg_http_message* hm) {
    Form f = read_form(
        hm, {"type", "ap_ssid", "ap_passwd", "auth_type", "encrypt_mode", "channel", "band", "sta_ssid", "sta_passwd"});
    web::answer_from_job(c, web::Lane::wifi, "setWifi", [f] {
        const char* type = f.get("type");
        bool ap_sta = is_type(type, "ap+sta", "AP+STA");
        bool ap = !ap_sta && is_type(type, "ap", "AP");
        bool sta = !ap_sta && !ap && is_type(type, "sta", "STA");
        if (!ap_sta && !ap && !sta) return code_reply(400, "setWifi failed");
        // The mode is switched before any check: a request rejected later
        // has switched it already. A mode the configuration refuses (no
        // "AP1_2G" section for the access point with the station, say) is
        // a failure.
        if (ap) std::puts("set ap mode");
        if ((ap || ap_sta) && setWifiMode(ap ? "ap" : "ap+sta") == 0) return code_reply(400, "setWifiMode failed");
        web::Reply fail;
        if ((ap || ap_sta) && !apply_ap(f, &fail)) return fail;
        if ((sta || ap_sta) && !apply_sta(f, &fail)) return fail;
        return code_reply(200, "setWifi success");
    });
}

void route_getWifi(mg_connection* c, mg_http_message* /*hm*/) {
    web::answer_from_job(c, web::Lane::wifi, "getWifi", [] {
        if (wifi_info_read(&wim) != 1) {
            log_e("wifi_info_read failed\n");
            return code_reply(400, "getWifi failed");
        }
        std::string mode = web::json_text(wim.mode, false), ap_ssid = web::json_text(wim.ap_ssid, false),
                    ap_passwd = web::json_text(wim.ap_password, false), auth = web::json_text(wim.ap_auth, false),
                    encrypt = web::json_text(wim.ap_encrypt, false), sta_ssid = web::json_text(wim.sta_ssid, false),
                    sta_passwd = web::json_text(wim.sta_password, false);
        int connected = wim.sta_state == kStaCompleted ? 1 : 0;
        if (strcasecmp(wim.mode, "ap") == 0)
            return web::Reply{200, "",
                              text_f(kApReply, 200, mode.c_str(), ap_ssid.c_str(), ap_passwd.c_str(), auth.c_str(),
                                     encrypt.c_str(), wim.ap_channel, wim.ap_band, 1)};
        if (strcasecmp(wim.mode, "ap+sta") == 0)
            return web::Reply{
                200, "",
                text_f(kApStaReply, 200, mode.c_str(), ap_ssid.c_str(), ap_passwd.c_str(), auth.c_str(),
                       encrypt.c_str(), wim.ap_channel, wim.ap_band, sta_ssid.c_str(), sta_passwd.c_str(), connected)};
        if (strcasecmp(wim.mode, "sta") == 0)
            return web::Reply{200, "",
                              text_f(kStaReply, 200, mode.c_str(), sta_ssid.c_str(), sta_passwd.c_str(), connected)};
        return code_reply(400, "getWifi failed");  // no mode text wifi_info_read gives; never left unanswered
    });
}
