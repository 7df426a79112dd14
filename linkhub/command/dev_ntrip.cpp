// NETWORK, NTRIPCLIENT and NTRIPSERVER replies: NTRIP target, credentials
// and the mobile-data APN.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "dev_commands.h"
#include "line_fields.h"
#include "log/elog.h"
#include "state/config_records.h"
#include "text_compare.h"

namespace {

// APN texts last applied to the system configuration by one keyword family.
struct ApnApplied {
    char apn[100];
    char apn_user[100];
    char apn_pass[100];
};

ApnApplied s_network_apn;  // NETWORK
ApnApplied s_ntrip_apn;    // NTRIPCLIENT / NTRIPSERVER

struct NtripLineRules {
    size_t start;                     // position of field 0
    bool any_star_ends;               // NETWORK: any '*' ends the line
    bool host_restricted;             // NETWORK: letters, digits and '.' only
    bool empty_apn_user_clears_pass;  // NETWORK
    bool empty_apn_pass_clears;       // NTRIPCLIENT / NTRIPSERVER
    ApnApplied* applied;
};

enum Field { kTransport, kHost, kPort, kMount, kUser, kPass, kApn, kApnUser, kApnPass, kFieldCount };

bool host_char_ok(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; }

// Writes c at index n of a record text field of limit+1 bytes (the first
// character clears the field); characters beyond the limit are ignored.
void put(char* field, size_t limit, size_t n, char c) {
    if (n >= limit) return;
    if (n == 0) std::memset(field, 0, limit + 1);
    field[n] = c;
    field[n + 1] = '\0';
}

void apply_apn_change(ApnApplied& last) {
    SysInfoConfig& cfg = SysInfoConfig_current;
    if (std::strcmp(cfg.apn, last.apn) == 0 && std::strcmp(cfg.apn_user, last.apn_user) == 0 &&
        std::strcmp(cfg.apn_pass, last.apn_pass) == 0)
        return;
    CopyField(last.apn, sizeof last.apn, cfg.apn);
    CopyField(last.apn_user, sizeof last.apn_user, cfg.apn_user);
    CopyField(last.apn_pass, sizeof last.apn_pass, cfg.apn_pass);
    apn_set(cfg);
    log_i("APN changed!");
}

// Parses the nine fields; field 0 is passed to on_field0. Returns after
// storing what the line holds, or early (without the end steps) when the
// host or port holds a character it may not.
void parse_ntrip_line(const char* line, const NtripLineRules& rules, void (*on_field0)(const char*)) {
    SysInfoConfig& cfg = SysInfoConfig_current;
    char text[100] = {};  // the current field (for fields not written directly)
    char user[50] = {};
    char pass[50] = {};
    size_t field = 0, n = 0;

    auto finish_field = [&]() {
        switch (field) {
            case kTransport: on_field0(text); break;
            case kUser: CopyField(user, sizeof user, text); break;
            case kPass: CopyField(pass, sizeof pass, text); break;
            case kApn:
                std::memset(cfg.apn, 0, sizeof cfg.apn);
                CopyField(cfg.apn, sizeof cfg.apn, text);
                break;
            case kApnUser:
                std::memset(cfg.apn_user, 0, sizeof cfg.apn_user);
                CopyField(cfg.apn_user, sizeof cfg.apn_user, text);
                if (!text[0] && rules.empty_apn_user_clears_pass) std::memset(cfg.apn_pass, 0, sizeof cfg.apn_pass);
                break;
            case kApnPass:
                if (text[0] || rules.empty_apn_pass_clears) {
                    std::memset(cfg.apn_pass, 0, sizeof cfg.apn_pass);
                    CopyField(cfg.apn_pass, sizeof cfg.apn_pass, text);
                }
                break;
            default: break;
        }
    };

    for (const char* p = TextAt(line, rules.start);; ++p) {
        const char c = *p;
        const bool end =
            c == '\0' || c == '\r' || c == '\n' || (c == '*' && (rules.any_star_ends || IsChecksumStar(p)));
        if (end || c == ',' || c == '|') {
            finish_field();
            if (end || ++field == kFieldCount) break;
            n = 0;
            text[0] = '\0';
            continue;
        }
        switch (field) {
            case kHost:
                if (rules.host_restricted && !host_char_ok(c)) return;
                put(cfg.NtripHost, sizeof cfg.NtripHost - 1, n, c);
                break;
            case kPort:
                if (c < '0' || c > '9') return;
                put(cfg.NtripPort, sizeof cfg.NtripPort - 1, n, c);
                break;
            case kMount: put(cfg.NtripMountPoint, sizeof cfg.NtripMountPoint - 1, n, c); break;
            case kUser:
            case kPass: put(text, sizeof user - 1, n, c); break;
            default: put(text, sizeof text - 1, n, c); break;
        }
        ++n;
    }

    if (user[0]) {
        char cred[sizeof cfg.NtripUsrPwd];
        std::snprintf(cred, sizeof cred, "%s:%s", user, pass);
        CopyField(cfg.NtripUsrPwd, sizeof cfg.NtripUsrPwd, cred);
        CopyField(cfg.NtripUsrPwd2, sizeof cfg.NtripUsrPwd2, cred);
    }
    log_i("Parser:IP:%s", cfg.NtripHost);
    log_i("Parser:Port:%s", cfg.NtripPort);
    log_i("Parser:yu:%s", cfg.NtripMountPoint);
    log_i("Parser:usr&pwd:%s", cfg.NtripUsrPwd);
    log_i("Parser:apn:%s", cfg.apn);
    log_i("Parser:apn_user:%s", cfg.apn_user);
    log_i("Parser:apn_pass:%s", cfg.apn_pass);
    apply_apn_change(*rules.applied);
}

void network_transport(const char* v) {
    if (StartsWith_Aa(v, "NTRIP"))
        SysInfoConfig_current.NetMode = 2;
    else if (StartsWith_Aa(v, "TCP"))
        SysInfoConfig_current.NetMode = 1;
}

int enable_value(const char* v) {
    if (StartsWith_Aa(v, "ENABLE")) return 1;
    if (StartsWith_Aa(v, "DISABLE")) return 0;
    return -1;
}

void client_enable(const char* v) {
    int e = enable_value(v);
    if (e >= 0) SysInfoConfig_current.NtripClientEnable = static_cast<uint8_t>(e);
}

void server_enable(const char* v) {
    int e = enable_value(v);
    if (e >= 0) SysInfoConfig_current.NtripServerEnable = static_cast<uint8_t>(e);
}

const NtripLineRules kNetworkRules = {13, true, true, true, false, &s_network_apn};
const NtripLineRules kNtripRules = {17, false, false, false, true, &s_ntrip_apn};

}  // namespace

void ExecuteCMD_DEV_NETWORK(const char* line) {
    if (CharAt(line, 12) != ',') return;
    parse_ntrip_line(line, kNetworkRules, network_transport);
}

void ExecuteCMD_DEV_NTRIPCLIENT(const char* line) {
    if (CharAt(line, 16) != ',') return;
    parse_ntrip_line(line, kNtripRules, client_enable);
}

void ExecuteCMD_DEV_NTRIPSERVER(const char* line) {
    if (CharAt(line, 16) != ',') return;
    parse_ntrip_line(line, kNtripRules, server_enable);
}
