// Port forwards through the module's firewall: to the web page of a
// receiver attached over USB Ethernet, and from the mobile network to the
// module's own page. The commands are fixed texts; the request only picks
// which list runs.
#include <cstring>

#include "log/elog.h"
#include "net/mg.h"
#include "sys_helpers.h"
#include "web/web_routes.h"

namespace web {

namespace {

const char* const kTrimbleOpen[] = {
    "insmod usbnet.ko",
    "insmod cdc_ether.ko",
    "insmod rndis_host.ko",
    "ip link set eth1 up",
    "ip addr add 192.168.144.2/24 dev eth1",
    "iptables -F",
    "iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
    "iptables -A FORWARD -i br-lan -o eth1 -j ACCEPT",
    "iptables -A FORWARD -p tcp --dport 80 -d 192.168.144.1 -j ACCEPT",
    "iptables -t nat -A PREROUTING -p tcp --dport 9999 -j DNAT --to-destination 192.168.144.1:80",
};

const char* const kShareOpen[] = {
    "iptables -F",
    "iptables -t nat -A PREROUTING -p tcp -i ccinet0 --dport 80 -j DNAT --to-destination 192.168.10.1:80",
    "iptables -A FORWARD -p tcp -d 192.168.10.1 --dport 80 -j ACCEPT",
    "iptables -t nat -A POSTROUTING -o ccinet0 -j MASQUERADE",
    "iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
};

constexpr const char* kNatFlush = "iptables -t nat -F";

template <size_t N>
void run_all(const char* const (&commands)[N]) {
    for (const char* cmd : commands) sys::run_command(cmd);
}

}  // namespace

void route_visitTrimbleWeb(mg_connection* c, mg_http_message* hm) {
    char action[8];
    form_var(hm, "action", action, sizeof action);
    log_i("action=%s\n", action);
    if (strcmp(action, "1") == 0) {
        log_i("Trimble iptables set:open\r\n");
        run_all(kTrimbleOpen);
    } else if (strcmp(action, "0") == 0) {
        log_i("Trimble iptables set:close\r\n");
        sys::run_command(kNatFlush);
    }
    mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"msg\":\"visitTrimbleWeb ok\"\r\n}", 200);
}

void route_setsharenetwork(mg_connection* c, mg_http_message* hm) {
    char isshare[8];
    if (form_var(hm, "isshare", isshare, sizeof isshare) < 1) {
        mg_http_reply(c, 400, "", "{\"code\": %d,\r\n\"msg\":\"set share network failed\"\r\n}", 400);
        return;
    }
    log_i("action=%s\n", isshare);
    if (strcmp(isshare, "1") == 0) {
        log_i("share network set:open\r\n");
        run_all(kShareOpen);
        mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"msg\":\"set share network open ok\"\r\n}", 200);
    } else if (strcmp(isshare, "0") == 0) {
        log_i("share network set:close\r\n");
        sys::run_command(kNatFlush);
        mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"msg\":\"set share network close ok\"\r\n}", 200);
    } else {
        mg_http_reply(c, 400, "",
                      "{\"code\": %d,\r\n\"msg\":\"set share network failed unkonwn value should be 0-1\"\r\n}", 400);
    }
}

}  // namespace web
