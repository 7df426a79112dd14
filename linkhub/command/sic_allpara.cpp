// SIC "NETWORK.allpara": the whole network parameter set in one message.
#include <cctype>
#include <cstring>

#include "line_fields.h"
#include "log/elog.h"
#include "sic_commands.h"
#include "state/config_records.h"
#include "text_compare.h"

namespace {

enum AllParaField {
    kName = 0,
    kNetworkMode = 5,
    kHost = 6,
    kPort = 7,
    kMount = 8,
    kCredentials = 9,
    kApn = 10,
    kApnUser = 11,
    kApnPass = 12,
    kDns = 16,
    kLastField = 18,
};

size_t field_limit(size_t field) {
    if (field < kNetworkMode) return 19;
    if (field == kPort) return 9;
    return 99;
}

void store_field(size_t field, const char* text) {
    SysInfoConfig& cfg = SysInfoConfig_current;
    switch (field) {
        case kName: CopyField(cfg.AllPara0, sizeof cfg.AllPara0, text); break;
        case kNetworkMode:
            if (StartsWith_Aa(text, "modentrip"))
                cfg.NetMode = 2;
            else if (StartsWith_Aa(text, "modevrs"))
                cfg.NetMode = 1;
            else if (StartsWith_Aa(text, "modesouth"))
                cfg.NetMode = 0;
            break;
        case kHost: CopyField(cfg.NtripHost, sizeof cfg.NtripHost, text); break;
        case kPort: CopyField(cfg.NtripPort, sizeof cfg.NtripPort, text); break;
        case kMount: CopyField(cfg.NtripMountPoint, sizeof cfg.NtripMountPoint, text); break;
        case kCredentials:
            CopyField(cfg.NtripUsrPwd, sizeof cfg.NtripUsrPwd, text);
            CopyField(cfg.NtripUsrPwd2, sizeof cfg.NtripUsrPwd2, text);
            break;
        case kApn: CopyField(cfg.apn, sizeof cfg.apn, text); break;
        case kApnUser: CopyField(cfg.apn_user, sizeof cfg.apn_user, text); break;
        case kApnPass: CopyField(cfg.apn_pass, sizeof cfg.apn_pass, text); break;
        default: break;
    }
}

}  // namespace

void ExecuteCMD_SIC_NETWORK_ALLPARA(const char* text) {
    if (CharAt(text, 19) != ',') {
        log_i("Unknown command: %s", text);
        return;
    }
    char field_text[100] = {};
    char dns[100] = {};
    size_t field = 0, n = 0;
    for (const char* p = text + 20;; ++p) {
        const char c = *p;
        // the message's own end (CR, LF, checksum) is never part of a field
        const bool end = c == '\0' || c == '\r' || c == '\n' || IsChecksumStar(p);
        if (end || c == '|' || c == ',') {
            store_field(field, field_text);
            if (field == kDns) CopyField(dns, sizeof dns, field_text);
            if (end || ++field > kLastField) break;
            n = 0;
            field_text[0] = '\0';
            continue;
        }
        if (field == kHost && !std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return;
        if (field == kPort && (c < '0' || c > '9')) return;
        if (n < field_limit(field)) {
            field_text[n++] = c;
            field_text[n] = '\0';
        }
    }

    SysInfoConfig& cfg = SysInfoConfig_current;
    cfg.ConnectType = 0;
    log_i("ip:%s", cfg.NtripHost);
    log_i("port:%s", cfg.NtripPort);
    log_i("yu:%s", cfg.NtripMountPoint);
    log_i("epass:%s", cfg.NtripUsrPwd);
    log_i("apn:%s", cfg.apn);
    log_i("apn_user:%s", cfg.apn_user);
    log_i("apn_pass:%s", cfg.apn_pass);
    log_i("dns:%s", dns);
}
