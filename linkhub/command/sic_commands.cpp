// SIC channel: group and keyword dispatch, and the device and network
// keywords with a single value.
#include "sic_commands.h"

#include <cstdint>

#include "line_dispatch.h"
#include "line_fields.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "nmea_time.h"
#include "state/config_records.h"
#include "state/net_run_info.h"
#include "text_compare.h"

namespace {

enum SicGroup { kTransportation, kDevice, kGnss, kNetwork };

const char* const kGroups[] = {"TRANSPORTATION", "DEVICE", "GNSS", "NETWORK"};  // at position 4

struct SicKeyword {
    SicGroup group;
    size_t dot;  // position of the '.' after the group, 0 = none checked
    const char* keyword;
    size_t keyword_pos;
    void (*handler)(const char* text);
};

const SicKeyword kSicKeywords[] = {
    {kTransportation, 18, "NTRIP.SOURCETABLE", 19, ExecuteCMD_GET_TRANSPORTATION},
    {kDevice, 0, "sys_mode", 11, ExecuteCMD_SIC_DEVICE_SYSMODE},
    {kDevice, 0, "cur_datalink", 11, ExecuteCMD_SIC_DEVICE_CUR_DATALINK},
    {kDevice, 0, "directlink", 11, ExecuteCMD_SIC_DEVICE_DIRECTLINK},
    {kGnss, 8, "timezone", 9, ExecuteCMD_SIC_GNSS_TIMEZONE},
    {kNetwork, 11, "CONNECTTYPE", 12, ExecuteCMD_SIC_NETWORK_CONNECTTYPE},
    {kNetwork, 11, "allpara", 12, ExecuteCMD_SIC_NETWORK_ALLPARA},
};

struct ValueCode {
    const char* value;
    uint8_t code;
};

void unknown(const char* text) { log_i("Unknown command: %s", text); }

// The value of a "set"/"get" keyword: "set" needs ',' at set_pos (value
// after it), "get" needs ",OK," at get_pos (value after it). nullptr when
// the form is wrong.
const char* sic_value(const char* text, size_t set_pos, size_t get_pos) {
    if (mcFlag_SET_GET) return CharAt(text, set_pos) == ',' ? TextAt(text, set_pos + 1) : nullptr;
    return StartsWith_Aa(TextAt(text, get_pos), ",OK,") ? TextAt(text, get_pos + 4) : nullptr;
}

}  // namespace

void ExecuteCMD_SIC_SET_GET(const char* text) {
    if (CharAt(text, 3) != ',') {
        unknown(text);
        return;
    }
    int group = -1;
    for (int g = 0; g < 4 && group < 0; ++g)
        if (StartsWith_Aa(text + 4, kGroups[g])) group = g;
    if (group < 0) return;  // other groups are not for the module
    for (const SicKeyword& k : kSicKeywords) {
        if (k.group != group) continue;
        if (k.dot && CharAt(text, k.dot) != '.') break;
        if (StartsWith_Aa(TextAt(text, k.keyword_pos), k.keyword)) {
            k.handler(text);
            return;
        }
    }
    unknown(text);
}

void ExecuteCMD_GET_TRANSPORTATION(const char*) {
    static const char kPending[] = "@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,PENDING*FF\r\n";
    NET_run_info.sourcetable_request = 1;
    send_usart_data(kPending, sizeof kPending);  // with its terminating zero byte
}

void ExecuteCMD_SIC_DEVICE_SYSMODE(const char* text) {
    const char* v = sic_value(text, 19, 19);
    static const ValueCode kModes[] = {{"static", 4}, {"base", 2}, {"rover", 1}};
    for (const ValueCode& m : kModes) {
        if (v && StartsWith_Aa(v, m.value)) {
            SysInfoConfig_current.WorkMode = m.code;
            SysInfoConfig_current.WorkModeKnown = 1;
            log_i("Parse:workmode = %d", m.code);
            return;
        }
    }
    unknown(text);
}

void ExecuteCMD_SIC_DEVICE_CUR_DATALINK(const char* text) {
    const char* v = sic_value(text, 23, 23);
    if (!v) {
        unknown(text);
        return;
    }
    // longer words first: "uhf_net" and "uhf_enc" before "uhf"
    static const ValueCode kLinks[] = {{"uhf_net", 128}, {"uhf_enc", 5}, {"uhf", 8}, {"network", 16},
                                       {"ext", 32},      {"blue", 64},   {"dual", 0}};
    const ValueCode* hit = nullptr;
    for (const ValueCode& l : kLinks)
        if (StartsWith_Aa(v, l.value)) {
            hit = &l;
            break;
        }
    if (!hit) {
        unknown(text);
    } else if (hit->code != 0) {  // "dual" changes nothing
        SysInfoConfig_current.DataLink = hit->code;
        SysInfoConfig_current.DataLinkKnown = 1;
    }
    log_i("Parse:datalink = %d", SysInfoConfig_current.DataLink);
}

void ExecuteCMD_SIC_DEVICE_DIRECTLINK(const char*) { NET_run_info.direct_link = 1; }

void ExecuteCMD_SIC_NETWORK_CONNECTTYPE(const char* text) {
    // the value follows the keyword's comma (at 23) as for the other keywords
    const char* v = sic_value(text, 23, 23);
    static const ValueCode kTypes[] = {{"LOCAL", 0}, {"CLOUD", 1}, {"RADIDU", 2}};
    for (const ValueCode& t : kTypes) {
        if (v && StartsWith_Aa(v, t.value)) {
            SysInfoConfig_current.ConnectType = t.code;
            SysInfoConfig_current.InitFlag |= 0x40;
            return;
        }
    }
    unknown(text);
}
