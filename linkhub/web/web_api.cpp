#include "web/web_api.h"

#include <climits>

#include "links/cors_client.h"
#include "links/ntrip_caster.h"
#include "links/ntrip_client.h"
#include "links/usart_send.h"
#include "links/websocket_push.h"
#include "log/elog.h"
#include "net/mg.h"

namespace {

// "/websocket": mark the connection for the push ('W') and upgrade it.
void route_websocket(mg_connection* c, mg_http_message* hm) {
    log_i("websocket:%s", c->label);
    c->label[0] = 'W';
    mg_ws_upgrade(c, hm, "");
}

struct Route {
    const char* uri;
    void (*handle)(mg_connection*, mg_http_message*);
};

// Matched exactly, in this order; the first match handles the request.
const Route kRoutes[] = {
    {"/websocket", route_websocket},
};

void serve_static(mg_connection* c, mg_http_message* hm) {
    mg_http_serve_opts opts{};
    opts.root_dir = kWebRootDir;
    mg_http_serve_dir(c, hm, &opts);
}

void on_http(mg_connection* c, mg_http_message* hm) {
    for (const Route& r : kRoutes) {
        if (mg_vcmp(&hm->uri, r.uri) == 0) {
            r.handle(c, hm);
            return;
        }
    }
    serve_static(c, hm);
}

// Whatever a WebSocket client sends goes to the board unchanged.
void on_ws_message(mg_ws_message* wm) {
    if (wm->data.len > static_cast<size_t>(INT_MAX)) return;
    int len = static_cast<int>(wm->data.len);
    send_usart_data(wm->data.ptr, len);
    SaveLog(wm->data.ptr, len);
}

}  // namespace

void register_link_timers(mg_mgr* mgr) {
    const unsigned every = MG_TIMER_REPEAT | MG_TIMER_RUN_NOW;
    mg_timer_add(mgr, kWebsocketPushPeriodMs, every, timer_websocket_fn, mgr);
    mg_timer_add(mgr, kNtripClientPeriodMs, every, timer_Ntrip_Client, mgr);
    mg_timer_add(mgr, kNtripCasterPeriodMs, every, timer_Ntrip_Caster, mgr);
    mg_timer_add(mgr, kCorsPeriodMs, every, timer_ProcessCORS, mgr);
    // The link timers follow here in their order as the links are built:
    // timer_TCPIP_0..4, timer_Ntrip_Client, timer_Ntrip_Caster,
    // timer_ProcessCORS, timer_TCPUDP_SERVER_0..4,
    // timer_TCPUDP_SERVER_PKRM_VISION.
}

void fn_POST(mg_connection* c, int ev, void* ev_data, void* /*fn_data*/) {
    switch (ev) {
        case MG_EV_OPEN:
            if (c->is_listening) register_link_timers(c->mgr);
            break;
        case MG_EV_HTTP_MSG:
            on_http(c, static_cast<mg_http_message*>(ev_data));
            break;
        case MG_EV_WS_MSG:
            on_ws_message(static_cast<mg_ws_message*>(ev_data));
            break;
        default:
            break;
    }
}
