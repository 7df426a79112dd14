// Routes about the mobile side: APN authentication type, modem identity,
// address and traffic of the mobile data interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/elog.h"
#include "net/mg.h"
#include "state/config_records.h"
#include "state/lte_info.h"
#include "state/version.h"
#include "sys_helpers.h"
#include "web/network_info.h"
#include "web/route_jobs.h"
#include "web/web_routes.h"
#include "wifi/wifi_settings.h"

namespace {

constexpr const char* kJsonHeader = "Content-Type: application/json\r\n";
constexpr size_t kIfconfigLineMax = 255;  // longer lines are read in pieces

}  // namespace

int extract_value(const char* line, const char* key, char* out, size_t size) {
    if (size == 0) return -1;
    out[0] = '\0';
    const char* p = strstr(line, key);
    if (!p) return -1;
    p += strlen(key);
    while (*p == ' ' || *p == ':') ++p;
    size_t n = 0;
    while (n + 1 < size && p[n] && !strchr(" \t\n(", p[n])) ++n;
    memcpy(out, p, n);
    out[n] = '\0';
    return 0;
}

int parse_ccinet0_info(Ccinet0Info* out) {
    memset(out, 0, sizeof *out);
    int status = 0;
    std::string text = sys::read_command("ifconfig", 1u << 16, &status);
    if (status == -1 && text.empty()) {
        printf("popen failed\n");
        return -1;
    }
    bool in_block = false, have_ip = false, have_counters = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (end - pos > kIfconfigLineMax) end = pos + kIfconfigLineMax;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        if (!in_block) {
            if (line.find("ccinet0") != std::string::npos) {
                in_block = true;
                log_i("find ccinet0 interface");
            }
            continue;
        }
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        if (!have_ip && line.find("inet addr") != std::string::npos)
            have_ip = extract_value(line.c_str(), "inet addr", out->ip, sizeof out->ip) == 0;
        if (!have_counters && line.find("RX bytes") != std::string::npos &&
            line.find("TX bytes") != std::string::npos) {
            have_counters = extract_value(line.c_str(), "RX bytes", out->rx_bytes, sizeof out->rx_bytes) == 0 &&
                            extract_value(line.c_str(), "TX bytes", out->tx_bytes, sizeof out->tx_bytes) == 0;
        }
        if (have_ip && have_counters) return 0;
    }
    printf("can't find ccinet0\n");
    return -1;
}

namespace web {

void route_setApnAuthType(mg_connection* c, mg_http_message* hm) {
    static const char* const kAuthNames[] = {"NONE", "PAP", "CHAP"};
    char auth_type[128];
    form_var(hm, "auth_type", auth_type, sizeof auth_type);
    // Text that is no number reads as 0; the range check sees the whole
    // number, so a huge value cannot wrap into 0..2.
    long long value = strtoll(auth_type, nullptr, 10);
    if (static_cast<unsigned long long>(value) > 2) {
        mg_http_reply(c, 400, kJsonHeader, "{\"msg\": \"auth_type is out of range\"}\r\n");
        return;
    }
    int number = static_cast<int>(value);
    const char* name = kAuthNames[number];
    SysInfoConfig_current.apn_auth = number;
    answer_from_job(c, Lane::system, "setApnAuthType", [name, number] {
        uci_set_option("wan_default", "default", "authtype_4g", name);
        uci_set_option("wan_default", "default", "authtype_2g3g", name);
        uci_set_option("wan_default", "default", "auto_apn", "0");
        uci_commit("wan_default");
        return Reply{200, kJsonHeader,
                     "{\"msg\": \"set apn auth type success\", \"apn_auth_type\": " + std::to_string(number) + "}\r\n"};
    });
}

void route_getApnAuthType(mg_connection* c, mg_http_message* hm) {
    char auth_type[128];
    form_var(hm, "auth_type", auth_type, sizeof auth_type);  // read, not used
    mg_http_reply(c, 200, kJsonHeader, "{\"msg\": \"get apn auth type success\", \"apn_auth_type\": %d}\r\n",
                  static_cast<int>(SysInfoConfig_current.apn_auth));
}

// The module information as the heartbeat thread last left it.
void route_getimei(mg_connection* c, mg_http_message* /*hm*/) {
    LTEInfoTexts t = LTEInfo.texts();
    mg_http_reply(c, 200, "",
                  "{\"code\": %d,\r\n\"msg\":\"getimei success\",\r\n\"data\": {\"IMEI\":\"%s\",\r\n"
                  "\"ICCID\":\"%s\",\r\n\"IMSI\":\"%s\",\r\n\"MODEL\":\"%s\",\r\n\"SIGNAL\":\"%s\",\r\n"
                  "\"REG\":\"%s\",\r\n\"SIM\":\"%s\",\r\n\"SOFTWARE\":\"%s\",\r\n\"ERROR\":\"%s\"\r\n}}",
                  200, json_text(t.IMEI).c_str(), json_text(t.ICCID).c_str(), json_text(t.IMSI).c_str(),
                  json_text(t.model).c_str(), json_text(t.signal).c_str(), json_text(t.registration).c_str(),
                  json_text(t.SIM).c_str(), json_text(cVersion).c_str(), json_text(t.error_text).c_str());
}

void route_getnetworkinfo(mg_connection* c, mg_http_message* /*hm*/) {
    answer_from_job(c, Lane::system, "getnetworkinfo", [] {
        Ccinet0Info info;
        if (parse_ccinet0_info(&info) != 0)
            return Reply{400, "", "{\"code\": 400,\r\n\"msg\":\"getnetworkinfo failed\"\r\n}"};
        return Reply{200, "",
                     "{\"code\": 200,\r\n\"msg\":\"getnetworkinfo success\",\r\n\"data\": {\"IP\":\"" +
                         json_text(info.ip) + "\",\r\n\"RX\":\"" + json_text(info.rx_bytes) + "\",\r\n\"TX\":\"" +
                         json_text(info.tx_bytes) + "\",\r\n}}"};
    });
}

}  // namespace web
