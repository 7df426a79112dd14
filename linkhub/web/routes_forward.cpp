// Port forwards through the module's firewall: to the web page of a
// receiver attached over USB Ethernet, and from the mobile network to the
// module's own page. The commands are fixed texts; the request only picks
// which list runs. The lists run on the system lane (a module loaded or a
// rule added can take a while); the answer comes when they are done.
#include <cstring>
#include <string>

#include "log/elog.h"
#include "net/mg.h"
#include "sys_helpers.h"
#include "web/route_jobs.h"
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

// Runs the list on the system lane and answers with reply when it is done.
template <size_t N>
void run_all_then(mg_connection* c, const char* what, const char* const (&commands)[N], std::string reply) {
    answer_from_job(c, Lane::system, what, [&commands, reply] {
        for (const char* cmd : commands) sys::run_command(cmd);
        return Reply{200, "", reply};
    });
}

const char* const kNatFlushList[] = {kNatFlush};

}  // namespace

void route_visitTrimbleWeb(mg_connection* c, mg_http_message* hm) {
    char action[8];
    form_var(hm, "action", action, sizeof action);
    log_i("action=%s\n", action);
    const std::string ok = "{\"code\": 200,\r\n\"msg\":\"visitTrimbleWeb ok\"\r\n}";
    if (strcmp(action, "1") == 0) {
        log_i("Trimble iptables set:open\r\n");
        run_all_then(c, "visitTrimbleWeb", kTrimbleOpen, ok);
    } else if (strcmp(action, "0") == 0) {
        log_i("Trimble iptables set:close\r\n");
        run_all_then(c, "visitTrimbleWeb", kNatFlushList, ok);
    } else {
        mg_http_reply(c, 200, "", "%s", ok.c_str());
    }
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
        run_all_then(c, "setsharenetwork", kShareOpen, "{\"code\": 200,\r\n\"msg\":\"set share network open ok\"\r\n}");
    } else if (strcmp(isshare, "0") == 0) {
        log_i("share network set:close\r\n");
        run_all_then(c, "setsharenetwork", kNatFlushList,
                     "{\"code\": 200,\r\n\"msg\":\"set share network close ok\"\r\n}");
    } else {
        mg_http_reply(c, 400, "",
                      "{\"code\": %d,\r\n\"msg\":\"set share network failed unkonwn value should be 0-1\"\r\n}", 400);
    }
}

}  // namespace web
