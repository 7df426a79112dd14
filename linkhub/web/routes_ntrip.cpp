// The NTRIP client's protocol options (links/ntrip_options.h):
// "/api/setNtripOptions" (the administrator's) and "/api/getNtripOptions".
#include "links/ntrip_options.h"
#include "net/mg.h"
#include "web/web_routes.h"

namespace web {

namespace {

constexpr const char* kJson = "Content-Type: application/json\r\n";

void reply_options(mg_connection* c, const char* msg, const ntrip::Options& o) {
    if (msg)
        mg_http_reply(c, 200, kJson, "{\"msg\":\"%s\",\"version\":\"%d\",\"tls\":\"%d\"}\r\n", msg, o.version,
                      o.tls ? 1 : 0);
    else
        mg_http_reply(c, 200, kJson, "{\"version\":\"%d\",\"tls\":\"%d\"}", o.version, o.tls ? 1 : 0);
}

}  // namespace

// Form variables version ("1" or "2") and tls ("0" or "1"), each optional
// (an absent one keeps its value); any other value answers 400 and changes
// nothing. The client takes them at its next login (a change reconnects).
void route_setNtripOptions(mg_connection* c, mg_http_message* hm) {
    ntrip::Options o = ntrip::options();
    char version[8], tls[8];
    const int rv = form_var(hm, "version", version, sizeof version);
    const int rt = form_var(hm, "tls", tls, sizeof tls);
    if (rv == -1 && rt == -1) {
        mg_http_reply(c, 400, kJson, "{\"msg\":\"version or tls expected\"}\r\n");
        return;
    }
    if (rv != -1 && (rv < 0 || !ntrip::parse_version(version, &o.version))) {
        mg_http_reply(c, 400, kJson, "{\"msg\":\"version must be 1 or 2\"}\r\n");
        return;
    }
    if (rt != -1 && (rt < 0 || !ntrip::parse_tls(tls, &o.tls))) {
        mg_http_reply(c, 400, kJson, "{\"msg\":\"tls must be 0 or 1\"}\r\n");
        return;
    }
    if (!ntrip::store_options(o)) {
        mg_http_reply(c, 500, kJson, "{\"msg\":\"ntrip options not stored\"}\r\n");
        return;
    }
    reply_options(c, "set ntrip options success", o);
}

void route_getNtripOptions(mg_connection* c, mg_http_message* /*hm*/) { reply_options(c, nullptr, ntrip::options()); }

}  // namespace web
