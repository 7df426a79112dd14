#include "web/web_api.h"

#include <climits>
#include <cstdio>
#include <exception>

#include "links/cors_client.h"
#include "links/ntrip_caster.h"
#include "links/ntrip_client.h"
#include "links/tcpip_client.h"
#include "links/tcpudp_server.h"
#include "links/usart_send.h"
#include "links/websocket_push.h"
#include "log/elog.h"
#include "net/mg.h"
#include "web/admin_gate.h"
#include "web/owed_answers.h"
#include "web/route_jobs.h"
#include "web/status_route.h"
#include "web/web_routes.h"
#include "web/wifi_routes.h"

namespace web {

int form_var(const mg_http_message* hm, const char* name, char* buf, size_t size) {
    return mg_http_get_var(&hm->body, name, buf, size);
}

std::string json_text(const char* text, bool keep_breaks) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 && !(keep_breaks && (ch == '\r' || ch == '\n' || ch == '\t'))) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

}  // namespace web

namespace {

// "/websocket": mark the connection for the push ('W') and upgrade it.
// Reading the board's stream stays open to everyone (it is what the
// receiver sends anyway: positions, corrections); writing to the board
// needs the administrator once a password is set, so a client without
// credentials (or with an ended session) gets a bridge that only reads.
void route_websocket(mg_connection* c, mg_http_message* hm) {
    web::Verdict v = web::admin_verdict(c, hm, web::SessionMiss::no_credentials);
    if (v == web::Verdict::refused) return;
    log_i("websocket:%s", c->label);
    c->label[0] = 'W';
    if (v == web::Verdict::granted) web::admin_allow_board_writes(c);
    mg_ws_upgrade(c, hm, "");
}

// Who may use a route once an administrator password is set.
enum class Access {
    open,   // everyone (read-only routes)
    admin,  // the administrator: Basic credentials or the page's session
};

struct Route {
    const char* uri;
    void (*handle)(mg_connection*, mg_http_message*);  // nullptr: not built yet
    Access access;
};

constexpr Access kOpen = Access::open;
constexpr Access kAdmin = Access::admin;

// Matched exactly, in this order; the first match handles the request.
// Routes that change the module or reveal its files are the
// administrator's. "/api/getMount" is too: it flushes the port forwards.
const Route kRoutes[] = {
    {"/websocket", route_websocket, kOpen},  // writes to the board checked per message
    {"/api/shell", web::route_shell, kAdmin},
    {"/api/setwifichannel", route_setwifichannel, kAdmin},
    {"/api/getMount", web::route_getMount, kAdmin},
    {"/api/setApnAuthType", web::route_setApnAuthType, kAdmin},
    {"/api/getApnAuthType", web::route_getApnAuthType, kOpen},
    {"/api/downloadFile", web::route_downloadFile, kAdmin},
    {"/api/upDataOEM", web::route_upDataOEM, kAdmin},
    {"/api/upDataFirmware", web::route_upDataFirmware, kAdmin},
    {"/api/upDataOTAFirmware", web::route_upDataOTAFirmware, kAdmin},
    {"/api/getimei", web::route_getimei, kOpen},
    {"/api/setWifi", route_setWifi, kAdmin},
    {"/api/setwifi", route_setWifi, kAdmin},
    {"/api/setWiFi", route_setWifi, kAdmin},
    {"/api/setWIFI", route_setWifi, kAdmin},
    {"/api/getWifi", route_getWifi, kOpen},
    {"/api/visitTrimbleWeb", web::route_visitTrimbleWeb, kAdmin},
    {"/api/getnetworkinfo", web::route_getnetworkinfo, kOpen},
    {"/api/setsharenetwork", web::route_setsharenetwork, kAdmin},
    {"/api/toRinex", web::route_toRinex, kAdmin},
    {"/api/status", route_status, kOpen},  // read-only snapshot for the web page
    {"/api/setNtripOptions", web::route_setNtripOptions, kAdmin},
    {"/api/getNtripOptions", web::route_getNtripOptions, kOpen},
    // The administrator's own routes check the password themselves.
    {"/api/setAdminPassword", web::route_setAdminPassword, kOpen},
    {"/api/login", web::route_login, kOpen},
    {"/api/logout", web::route_logout, kOpen},
    {"/api/getAdminState", web::route_getAdminState, kOpen},
};

void serve_static(mg_connection* c, mg_http_message* hm) {
    mg_http_serve_opts opts{};
    opts.root_dir = kWebRootDir;
    mg_http_serve_dir(c, hm, &opts);
}

void on_http(mg_connection* c, mg_http_message* hm) {
    for (const Route& r : kRoutes) {
        if (mg_vcmp(&hm->uri, r.uri) != 0) continue;
        if (!r.handle) break;
        if (r.access == Access::admin && !web::admin_may_run(c, hm)) return;
        // A route that runs out of memory half-way loses its request, not
        // the daemon.
        try {
            r.handle(c, hm);
        } catch (const std::exception& e) {
            log_e("route %s: %s", r.uri, e.what());
            c->is_draining = 1;
        } catch (...) {
            log_e("route %s: failed", r.uri);
            c->is_draining = 1;
        }
        return;
    }
    serve_static(c, hm);
}

// Whatever a WebSocket client sends goes to the board unchanged, from a
// client the administrator's checks let write, as a peer's message (behind
// the module's own messages). While the peers' share of the send queue is
// full the client is not read, so it waits.
void on_ws_message(mg_connection* c, mg_ws_message* wm) {
    if (wm->data.len > static_cast<size_t>(INT_MAX)) return;
    if (!web::admin_board_writes_allowed(c)) {
        log_w("websocket:%s: not the administrator, %u bytes for the board dropped", c->label,
              static_cast<unsigned>(wm->data.len));
        return;
    }
    int len = static_cast<int>(wm->data.len);
    send_usart_peer_message(wm->data.ptr, wm->data.len);
    SaveLog(wm->data.ptr, len);
    if (usart_peer_room() == 0) c->is_read_held = 1;
}

}  // namespace

void register_link_timers(mg_mgr* mgr) {
    const unsigned every = MG_TIMER_REPEAT | MG_TIMER_RUN_NOW;
    // The push, the server slots and the vision server do not wake the loop
    // for ticks that would change nothing (an open listener, no new bytes).
    mg_timer_idle_when(mg_timer_add(mgr, kWebsocketPushPeriodMs, every, timer_websocket_fn, mgr), timer_websocket_idle);
    for (int n = 0; n < kLinkSlots; ++n) mg_timer_add(mgr, kClientTimerPeriodMs, every, kClientTimers[n], mgr);
    mg_timer_add(mgr, kNtripClientPeriodMs, every, timer_Ntrip_Client, mgr);
    mg_timer_add(mgr, kNtripCasterPeriodMs, every, timer_Ntrip_Caster, mgr);
    mg_timer_add(mgr, kCorsPeriodMs, every, timer_ProcessCORS, mgr);
    for (int n = 0; n < kLinkSlots; ++n)
        mg_timer_idle_when(mg_timer_add(mgr, kServerTimerPeriods[n], every, kServerTimers[n], mgr), kServerTimersIdle[n]);
    mg_timer_idle_when(mg_timer_add(mgr, kVisionTimerPeriodMs, every, timer_TCPUDP_SERVER_PKRM_VISION, mgr),
                       timer_TCPUDP_SERVER_PKRM_VISION_idle);
}

void fn_POST(mg_connection* c, int ev, void* ev_data, void* /*fn_data*/) {
    switch (ev) {
        case MG_EV_OPEN:
            if (c->is_listening) register_link_timers(c->mgr);
            break;
        case MG_EV_HTTP_MSG: on_http(c, static_cast<mg_http_message*>(ev_data)); break;
        case MG_EV_WS_MSG: on_ws_message(c, static_cast<mg_ws_message*>(ev_data)); break;
        case MG_EV_POLL:
            if (c->is_read_held && usart_peer_room() > 0) c->is_read_held = 0;  // the board's queue has room again
            web::owed_answers_poll(c);
            break;
        case MG_EV_WAKEUP: web::route_jobs_wakeup(c, static_cast<const mg_str*>(ev_data)); break;
        case MG_EV_CLOSE:
            web::owed_answers_forget(c);
            web::admin_forget(c);
            break;
        default: break;
    }
}
