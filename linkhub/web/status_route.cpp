#include "web/status_route.h"

#include "status_json.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "links/heartbeat.h"
#include "links/ntrip_client.h"
#include "net/mg.h"
#include "state/config_records.h"
#include "state/link_alarm.h"
#include "state/link_counters.h"
#include "state/lte_info.h"
#include "state/net_run_info.h"
#include "state/version.h"

namespace {

constexpr uint8_t kWorkRover = 1;
constexpr uint8_t kWorkBase = 2;
// The bytes per second shown is the mean of this many complete seconds.
constexpr size_t kRateWindowSec = 5;

bool same_Aa(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca != cb && ca + 32 != cb && cb + 32 != ca) return false;
        if (ca == 0) return true;
    }
    return true;
}

// The slot's mode as the link code reads it: the first 10 characters,
// letter case aside; anything else is off.
const char* slot_mode(const SocketConfig& s) {
    static const char* const kModes[] = {"TCP-CLIENT", "UDP-CLIENT", "TCP-SERVER", "UDP-SERVER"};
    for (const char* m : kModes)
        if (same_Aa(s.Type_Mode, m, 10)) return m;
    return "OFF";
}

const char* ntrip_state_text(int32_t state) {
    switch (state) {
        case kNtripStart: return "idle";
        case kNtripSourcetable: return "sourcetable";
        case kNtripSendRequest: return "login";
        case kNtripAwaitReply: return "awaiting reply";
        case kNtripStreaming: return "streaming";
        default: return "unknown";
    }
}

const char* work_mode_text(uint8_t mode) {
    switch (mode) {
        case kWorkRover: return "ROVER";
        case kWorkBase: return "BASE";
        case 4: return "STATIC";
        default: return "";
    }
}

void traffic(Json& j, const LinkTraffic& t) {
    // Until a link reports, its connection is not known (null), not false.
    j.key("connected");
    if (t.known)
        j.boolean(t.connected != 0);
    else
        j.null();
    j.key("bytes_sent");
    if (t.known)
        j.num(static_cast<long long>(t.bytes_sent));
    else
        j.null();
}

void ntrip_part(Json& j, long long now_ms) {
    const LinkCounters_t& k = LinkCounters;
    const NET_run_info_t& r = NET_run_info;
    const int32_t state = r.client_state.load();
    j.key("ntrip");
    j.open('{');
    j.key("enabled");
    j.boolean(GetNtripConnect() == 1);
    j.key("work_mode");
    j.str(work_mode_text(SysInfoConfig_current.WorkMode));
    j.key("state");
    j.str(ntrip_state_text(state));
    j.key("connected");
    j.boolean(state == kNtripStreaming && r.auth_state.load() == 2);
    j.key("caster");
    j.str(r.target.host, sizeof r.target.host);
    j.key("port");
    j.str(r.target.port, sizeof r.target.port);
    j.key("mountpoint");
    j.str(r.target.mountpoint, sizeof r.target.mountpoint);
    j.key("bytes_total");
    j.num(static_cast<long long>(k.correction_bytes));
    j.key("last_correction_age_ms");
    if (k.correction_bytes)
        j.num(std::max(0LL, now_ms - static_cast<long long>(k.last_correction_ms)));
    else
        j.null();
    // history[] oldest first, complete seconds only (the current one is
    // still filling).
    uint64_t window = 0;
    j.key("bytes_per_sec_history");
    j.open('[');
    for (size_t age = kCorrectionHistorySec - 1; age >= 1; --age) {
        const uint32_t v = k.history[(k.history_newest + kCorrectionHistorySec - age) % kCorrectionHistorySec];
        if (age <= kRateWindowSec) window += v;
        j.num(v);
    }
    j.close(']');
    j.key("bytes_per_sec");
    j.num(static_cast<long long>(window / kRateWindowSec));
    j.key("rtcm");
    j.open('[');
    RtcmTypeCount types[kRtcmTypeSlots];
    size_t n = 0;
    for (const RtcmTypeCount& t : k.rtcm)
        if (t.frames) types[n++] = t;
    std::sort(types, types + n, [](const RtcmTypeCount& a, const RtcmTypeCount& b) { return a.message < b.message; });
    for (size_t i = 0; i < n; ++i) {
        j.open('{');
        j.key("type");
        j.num(types[i].message);
        j.key("frames");
        j.num(types[i].frames);
        j.close('}');
    }
    j.close(']');
    j.close('}');
}

void links_part(Json& j, uint8_t mask) {
    j.key("links");
    j.open('[');
    for (size_t i = 0; i < kLinkSlotCount; ++i) {
        const SocketConfig& s = SysInfoConfig_current.Socket[i];
        const char* mode = slot_mode(s);
        const bool server = std::strstr(mode, "SERVER") != nullptr;
        j.open('{');
        j.key("slot");
        j.num(static_cast<long long>(i));
        j.key("mode");
        j.str(mode);
        j.key("host");
        j.str(server ? "" : s.IP, server ? 0 : sizeof s.IP);
        j.key("port");
        j.num(server ? s.Port_Local : s.Port_Remote);
        j.key("data");
        j.str(s.Type_Data, sizeof s.Type_Data);
        j.key("alarm");
        j.boolean((mask >> i) & 1u);
        // The link code fills LinkCounters.slot[i] (state/link_counters.h).
        // A slot switched off has no link: the figures of its last one
        // would read as if it still ran, so it reports none.
        traffic(j, std::strcmp(mode, "OFF") == 0 ? LinkTraffic{} : LinkCounters.slot[i]);
        j.close('}');
    }
    j.close(']');
}

void caster_part(Json& j, uint8_t mask) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    const NET_run_info_t& r = NET_run_info_caster;
    j.key("caster_upload");
    j.open('{');
    j.key("enabled");
    j.boolean(cfg.CasterEnable == 1 && cfg.WorkMode == kWorkBase);
    j.key("mountpoint");
    j.str(cfg.CasterMountPoint, sizeof cfg.CasterMountPoint);
    j.key("uploading");
    j.boolean(r.client_state.load() == kNtripStreaming && r.auth_state.load() == 2);
    j.key("alarm");
    j.boolean((mask & (1u << kAlarmBitNtripCaster)) != 0);
    traffic(j, LinkCounters.caster_upload);
    j.close('}');
}

void module_part(Json& j) {
    const LTEInfoTexts t = LTEInfo.texts();
    j.key("module");
    j.open('{');
    j.key("imei");
    j.str(t.IMEI, sizeof t.IMEI);
    j.key("iccid");
    j.str(t.ICCID, sizeof t.ICCID);
    j.key("imsi");
    j.str(t.IMSI, sizeof t.IMSI);
    j.key("model");
    j.str(t.model, sizeof t.model);
    j.key("signal");
    j.str(t.signal, sizeof t.signal);
    j.key("registration");
    j.str(t.registration, sizeof t.registration);
    j.key("sim");
    j.str(t.SIM, sizeof t.SIM);
    j.key("software");
    j.str(cVersion);
    j.close('}');
    const CardSpaceTexts card = CardSpace.get();
    j.key("sd");
    j.open('{');
    j.key("total");
    j.str(card.total, sizeof card.total);
    j.key("used");
    j.str(card.used, sizeof card.used);
    j.close('}');
}

}  // namespace

std::string build_status_json(long long now_ms) {
    advance_correction_history(now_ms);
    const uint8_t mask = LTEInfo.link_alarm_mask.load();
    Json j(4096);
    j.open('{');
    j.key("time_ms");
    j.num(now_ms);
    ntrip_part(j, now_ms);
    links_part(j, mask);
    caster_part(j, mask);
    module_part(j);
    receiver_part(j, now_ms);
    recording_part(j, now_ms);
    // The alarm text from the mask as it is now (the module record's copy
    // is refreshed only once per heartbeat cycle).
    char text[128];
    link_alarm_text(mask, text, sizeof text);
    j.key("alarm");
    j.open('{');
    j.key("mask");
    j.num(mask);
    j.key("text");
    j.str(text, sizeof text);
    j.close('}');
    j.close('}');
    return j.take();
}

void route_status(mg_connection* c, mg_http_message* /*hm*/) {
    const std::string body = build_status_json(link_counters_now_ms());
    mg_printf(c,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
              "Content-Length: %zu\r\n\r\n",
              body.size());
    mg_send(c, body.data(), body.size());
}
