#include "links/ntrip_caster.h"

#include <cstdio>
#include <cstring>

#include "links/link_source.h"
#include "links/ntrip_client.h"
#include "links/ntrip_shared.h"
#include "log/elog.h"
#include "net/mg.h"
#include "state/config_records.h"
#include "state/link_alarm.h"
#include "state/link_counters.h"
#include "state/net_run_info.h"
#include "state/receiver_rings.h"

namespace {

using ntrip::ClientConn;
using ntrip::kTextSize;
using ntrip::kWorkBase;

constexpr int64_t kLoginReplySec = 10;  // no "OK" after the login: start over
constexpr int64_t kSilenceCeilingSec = 3600;
constexpr const char* kSourcePassword = "okapi";  // the local caster's fixed source password

const char* s_caster_url = kLocalCasterUrl;  // tests point it at a port of their own
char s_conn_NtripCaster_Cur[kTextSize];
char s_Ntrip_MountPoint_Pre[kTextSize];
ClientConn c_res;
// The caster's reply to the login, NUL-terminated. The chunks of one reply
// are appended (up to the limit), so a reply split over two segments is
// still recognised.
char cNtripCaster_Data[kCasterReplySize];
uint32_t nsOut_Diff_Base = 0;  // this upload's cursor into the correction ring
int64_t s_active_time = 0;     // monotonic seconds of the last activity

NET_run_info_t& run() { return NET_run_info_caster; }

void keep_reply(const unsigned char* data, size_t n) {
    size_t have = ntrip::text_len(cNtripCaster_Data, sizeof cNtripCaster_Data);
    const size_t room = sizeof cNtripCaster_Data - 1 - have;
    if (n > room) n = room;
    std::memcpy(cNtripCaster_Data + have, data, n);
    cNtripCaster_Data[have + n] = '\0';
}

}  // namespace

int GetNtripConnect_Caster() {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    return (cfg.CasterEnable == 1 && cfg.WorkMode == kWorkBase) ? 1 : 0;
}

size_t send_ntrip_caster(char* buffer) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    buffer[0] = '\0';
    ntrip::Request r{buffer, kNtripRequestSize, 0, true};
    if (cfg.WorkMode == kWorkBase)
        ntrip::add_source_login(r, kSourcePassword, std::strlen(kSourcePassword), "/", cfg.CasterMountPoint,
                                sizeof cfg.CasterMountPoint);
    if (!r.ok) {
        buffer[0] = '\0';
        r.len = 0;
    }
    log_i("buf_caster:%s", buffer);
    return r.len;
}

void Process_Ntrip_Caster(mg_connection* c) {
    const int64_t now = ntrip::now_sec();
    switch (run().client_state.load()) {
        case kCasterStart:
            s_active_time = now;
            run().client_state = kCasterSendLogin;
            run().auth_state = 0;
            break;
        case kCasterSendLogin: {
            cNtripCaster_Data[0] = '\0';
            char login[kNtripRequestSize];
            const size_t n = send_ntrip_caster(login);
            if (n) mg_send(c, login, n);
            run().client_state = kCasterAwaitReply;
            s_active_time = now;
            break;
        }
        case kCasterAwaitReply:
            if (std::strstr(cNtripCaster_Data, "OK") != nullptr) {
                run().auth_state = 2;
                run().client_state = kCasterUploading;
                s_active_time = now;
                link_traffic_restart(LinkCounters.caster_upload);
                link_traffic_connected(LinkCounters.caster_upload, true);
            } else if (now - s_active_time > kLoginReplySec && now - s_active_time < kSilenceCeilingSec) {
                run().client_state = kCasterStart;
                run().reconnect_request = 1;
            }
            break;
        case kCasterUploading:
            if (SysInfoConfig_current.WorkMode == kWorkBase && nsOut_Diff_Base != EMMCParser.d_pos) {
                s_active_time = now;
                link_traffic_sent(LinkCounters.caster_upload, ntrip::upload_corrections(c, nsOut_Diff_Base));
            }
            break;
        default: break;
    }
}

void Process_NtripCaster_Detect(mg_connection* c) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    const bool wanted = GetNtripConnect_Caster() == 1;
    if (wanted)
        ntrip::detect_change(c, cfg.CasterMountPoint, sizeof cfg.CasterMountPoint, s_Ntrip_MountPoint_Pre,
                             "caster mountpoint");
    if (run().reconnect_request.load() == 1) {
        ntrip::drain(c);
        run().reconnect_request = 0;
    }
    if (!wanted && c != nullptr) ntrip::drain(c);
}

void timer_Ntrip_Caster(void* arg) {
    mg_mgr* mgr = static_cast<mg_mgr*>(arg);
    const bool wanted = GetNtripConnect_Caster() == 1;
    if (wanted && s_conn_NtripCaster_Cur[0] == '\0')
        std::snprintf(s_conn_NtripCaster_Cur, sizeof s_conn_NtripCaster_Cur, "%s", s_caster_url);
    if (!wanted) link_alarm(kAlarmBitNtripCaster, false);
    Process_NtripCaster_Detect(c_res.conn);
    if (wanted)
        ntrip::connect_link(mgr, s_conn_NtripCaster_Cur, cfn_Ntrip_Caster, c_res, kAlarmBitNtripCaster, "NtripCaster");
}

void cfn_Ntrip_Caster(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    ClientConn* res = static_cast<ClientConn*>(fn_data);
    if (ntrip::link_opened(ev, *res, kAlarmBitNtripCaster)) return;
    switch (ev) {
        case MG_EV_READ: {
            const size_t n = c->recv.len;
            log_i("Ntrip_Caster got data,len:%d: %.*s", static_cast<int>(n), static_cast<int>(n),
                  reinterpret_cast<const char*>(c->recv.buf));
            // Only the login reply matters; later text is not kept.
            if (run().client_state.load() <= kCasterAwaitReply) keep_reply(c->recv.buf, n);
            c->recv.len = 0;
            break;
        }
        case MG_EV_CLOSE:
            log_i("Ntrip_Caster disconnected");
            if (res->conn == c || res->conn == nullptr) {
                res->conn = nullptr;
                res->connected = 0;
            }
            run().client_state = kCasterStart;
            run().auth_state = 0;
            link_traffic_connected(LinkCounters.caster_upload, false);
            link_alarm(kAlarmBitNtripCaster, true);
            break;
        case MG_EV_ERROR:
            log_e("Ntrip_Caster error: %s", static_cast<const char*>(ev_data));
            link_alarm(kAlarmBitNtripCaster, true);
            break;
        case MG_EV_POLL:
            if (res->connected && res->conn == c) {
                Process_Ntrip_Caster(c);
                Process_NtripCaster_Detect(c);
            }
            break;
        default: break;
    }
}

void ntrip_caster_use_url_for_tests(const char* url) { s_caster_url = url ? url : kLocalCasterUrl; }

void ntrip_caster_reset_for_tests() {
    s_conn_NtripCaster_Cur[0] = s_Ntrip_MountPoint_Pre[0] = cNtripCaster_Data[0] = '\0';
    c_res = ClientConn{};
    nsOut_Diff_Base = 0;
    s_active_time = 0;
}
