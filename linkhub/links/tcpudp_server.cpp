// Server links of the five slots and the vision server:
// timer_TCPUDP_SERVER_n / timer_TCPUDP_SERVER_PKRM_VISION keep the
// listeners open, sfn_tcp_udp_n / sfn_tcp_vision serve every peer.
#include "links/tcpudp_server.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "links/link_source.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "net/mg.h"
#include "state/config_records.h"
#include "state/link_counters.h"
#include "state/lte_info.h"
#include "text_aa.h"

namespace {

enum class ServerData { ByWorkMode, Board, Vision };

// The per-server differences, and nothing else.
struct ServerRow {
    const char* name;      // how the log lines name the server
    const char* off_name;  // its line when a server mode is switched off
    const char* command;   // peer bytes go to the board when DifferentialSource names this (7 characters)
    bool always_to_board;  // peer bytes always go to the board
    ServerData data;
};

const ServerRow kServers[kLinkSlots + 1] = {
    {"SERVER_0", "TCPIP SERVER_0", "SOCKET1", false, ServerData::ByWorkMode},
    {"SERVER_1", "TCPIP SERVER_1", "SOCKET2", false, ServerData::ByWorkMode},
    {"SERVER_2", "TCPIP SERVER_2", "SOCKET3", false, ServerData::ByWorkMode},
    {"SERVER_3", "TCPIP SERVER_3", "SOCKET4", false, ServerData::ByWorkMode},
    {"SERVER_4", "TCPIP SERVER_4", nullptr, true, ServerData::Board},
    {"tcp_vision", "tcp_vision", nullptr, false, ServerData::Vision},
};

constexpr const char kVisionUrl[] = "tcp://0.0.0.0:8083";

// One TCP peer: an accepted connection.
struct Peer {
    LinkCursor cursor;
    uint8_t status = 0;  // 1 while the peer is served
};

// The senders a UDP listener serves, each from its first datagram on. A
// sender stays served while it sends at least once per kUdpPeerQuietMs; the
// newest one also beyond that, since a lone peer never had to send more
// than one datagram. The set is small and fixed: while it is full a further
// sender is not served (its bytes still go to the board where the slot
// feeds it) until an entry expires, so a newcomer cannot cut off a peer
// that is being served.
constexpr size_t kUdpPeersPerServer = 8;
constexpr uint64_t kUdpPeerQuietMs = 60000;

struct UdpPeer {
    bool used = false;
    mg_addr addr{};
    LinkCursor cursor;
    uint64_t heard_ms = 0;  // last datagram (mg_millis)
};

struct UdpPeers {
    UdpPeer peer[kUdpPeersPerServer];
    size_t newest = 0;          // index of the last sender admitted or heard
    bool full_logged = false;   // the set was full and that was logged
};

struct ServerSlot {
    char s_conn_Cur[32];  // listener URL of the last tick
    char s_conn_Pre[32];  // listener URL of the last (re)open
    struct {
        int32_t flag;
        mg_connection* listener;
    } c_res;
    int opened_port = -1;  // Port_Local the listener was opened for (mode in s_conn_Pre)
    bool opened_udp = false;
    std::unordered_map<unsigned long, Peer> peers;  // accepted TCP peers, by connection id
    UdpPeers udp;                                    // senders of the UDP listener
};

ServerSlot s_servers[kLinkSlots + 1];

const mg_event_handler_t kServerHandlers[kLinkSlots + 1] = {sfn_tcp_udp_0, sfn_tcp_udp_1, sfn_tcp_udp_2,
                                                            sfn_tcp_udp_3, sfn_tcp_udp_4, sfn_tcp_vision};

enum class ServerMode { Off, Tcp, Udp };

ServerMode mode_of(const SocketConfig& cfg) {
    const char* m = cfg.Type_Mode;
    if (CompareString_Aa(m, "UDP-SERVER", 10) || CompareString_Aa(m, "UDP-SERER", 9)) return ServerMode::Udp;
    if (CompareString_Aa(m, "TCP-SERVER", 10) || CompareString_Aa(m, "TCP-SERER", 9)) return ServerMode::Tcp;
    return ServerMode::Off;
}

LinkSource source_of(int server) {
    switch (kServers[server].data) {
        case ServerData::Board: return LinkSource::Board;
        case ServerData::Vision: return LinkSource::Vision;
        case ServerData::ByWorkMode: break;
    }
    if (SysInfoConfig_current.WorkMode == 1) return LinkSource::Nmea;
    if (SysInfoConfig_current.WorkMode == 2) return LinkSource::Correction;
    return LinkSource::None;
}

bool feeds_board(int server) {
    const ServerRow& row = kServers[server];
    if (row.always_to_board) return true;
    return row.command && CompareString_Aa(SysInfoConfig_current.DifferentialSource, row.command, 7);
}

bool same_addr(const mg_addr& a, const mg_addr& b) {
    return a.port == b.port && a.is_ip6 == b.is_ip6 && std::memcmp(a.ip, b.ip, sizeof a.ip) == 0;
}

// The slot's traffic record; the vision server has none.
LinkTraffic* traffic_of(int server) { return server < kLinkSlots ? &LinkCounters.slot[server] : nullptr; }

// Connected while the server serves at least one peer.
void report_peers(int server) {
    if (LinkTraffic* t = traffic_of(server)) link_traffic_connected(*t, tcpudp_server_peers(server) > 0);
}

void open_listener(int server, mg_mgr* mgr, const char* url) {
    ServerSlot& s = s_servers[server];
    s.c_res.flag = 0;
    s.opened_udp = std::strncmp(url, "udp:", 4) == 0;
    s.opened_port = server < kLinkSlots ? SysInfoConfig_current.Socket[server].Port_Local : kVisionPort;
    s.c_res.listener = mg_listen(mgr, url, kServerHandlers[server], nullptr);
    if (LinkTraffic* t = traffic_of(server)) {
        link_traffic_restart(*t);
        report_peers(server);  // peers of a previous listener may still be served
    }
    // The vision server has no alarm bit.
    link_open_logged(kServers[server].name, s.c_res.listener, server < kLinkSlots ? server : -1);
}

// An entry that has been quiet too long is let go, unless it is the newest.
bool udp_expired(const UdpPeers& u, size_t i, uint64_t now) {
    return i != u.newest && now - u.peer[i].heard_ms > kUdpPeerQuietMs;
}

void udp_forget(int server, size_t i) {
    UdpPeer& p = s_servers[server].udp.peer[i];
    char shown[64];
    mg_straddr(&p.addr, shown, sizeof shown);
    log_i("%s: UDP peer %s quiet for %u s, no longer served", kServers[server].name, shown,
          static_cast<unsigned>(kUdpPeerQuietMs / 1000));
    p = UdpPeer{};
    s_servers[server].udp.full_logged = false;
}

// The sender of the datagram just read: served from now on if there is room.
void udp_heard(int server, const mg_addr& from) {
    UdpPeers& u = s_servers[server].udp;
    const uint64_t now = mg_millis();
    size_t free_at = kUdpPeersPerServer;
    for (size_t i = 0; i < kUdpPeersPerServer; ++i) {
        UdpPeer& p = u.peer[i];
        if (p.used && same_addr(p.addr, from)) {
            p.heard_ms = now;
            u.newest = i;
            return;
        }
        if (p.used && udp_expired(u, i, now)) udp_forget(server, i);
        if (!p.used && free_at == kUdpPeersPerServer) free_at = i;
    }
    if (free_at == kUdpPeersPerServer) {
        if (!u.full_logged) {
            char shown[64];
            mg_straddr(&from, shown, sizeof shown);
            log_w("%s: %zu UDP peers served already, %s is not", kServers[server].name, kUdpPeersPerServer, shown);
            u.full_logged = true;
        }
        return;
    }
    UdpPeer& p = u.peer[free_at];
    p.used = true;
    p.addr = from;
    p.heard_ms = now;
    link_cursor_start(p.cursor, source_of(server));
    u.newest = free_at;
}

// Poll of a UDP listener: every sender served gets what is new for it.
size_t udp_push(int server, mg_connection* c) {
    UdpPeers& u = s_servers[server].udp;
    const uint64_t now = mg_millis();
    size_t queued = 0;
    for (size_t i = 0; i < kUdpPeersPerServer; ++i) {
        UdpPeer& p = u.peer[i];
        if (!p.used) continue;
        if (udp_expired(u, i, now)) {
            udp_forget(server, i);
            report_peers(server);
            continue;
        }
        queued += link_push(c, p.cursor, source_of(server), &p.addr);
    }
    return queued;
}

size_t udp_served(const UdpPeers& u) {
    size_t n = 0;
    for (const UdpPeer& p : u.peer) n += p.used ? 1 : 0;
    return n;
}

// What a peer sent goes to the board where the slot feeds it (as far as
// the board's queue takes it now), else it is dropped.
void take_received(int server, mg_connection* c) {
    if (feeds_board(server)) {
        link_to_board(c);
    } else {
        link_drop_received(c);
    }
}

void on_read(int server, mg_connection* c) {
    ServerSlot& s = s_servers[server];
    if (c->recv.len == 0) return;
    if (c->is_udp) {
        udp_heard(server, c->rem);
    } else {
        auto it = s.peers.find(c->id);
        if (it != s.peers.end()) it->second.status = 1;
    }
    report_peers(server);
    take_received(server, c);
}

}  // namespace

void timer_TCPUDP_SERVER(int slot, void* arg) {
    if (slot < 0 || slot >= kLinkSlots) return;
    ServerSlot& s = s_servers[slot];
    const ServerRow& row = kServers[slot];
    const SocketConfig& cfg = SysInfoConfig_current.Socket[slot];
    ServerMode mode = mode_of(cfg);

    if (mode != ServerMode::Off) {
        std::snprintf(s.s_conn_Cur, sizeof s.s_conn_Cur, "%s://0.0.0.0:%d", mode == ServerMode::Udp ? "udp" : "tcp",
                      cfg.Port_Local);
    }
    link_url_step(row.name, s.s_conn_Cur, s.s_conn_Pre, sizeof s.s_conn_Pre, &s.c_res.listener);
    if (mode == ServerMode::Off) {
        link_off_step(row.off_name, &s.c_res.listener, static_cast<unsigned>(slot));
        return;
    }
    if (!s.c_res.listener) open_listener(slot, static_cast<mg_mgr*>(arg), s.s_conn_Cur);
}

void timer_TCPUDP_SERVER_PKRM_VISION(void* arg) {
    if (!s_servers[kVisionServer].c_res.listener) open_listener(kVisionServer, static_cast<mg_mgr*>(arg), kVisionUrl);
}

// The slot's tick would change nothing: a server slot whose listener is
// open for the configured mode and port, or a slot in no server mode with
// no listener and its alarm bit clear (the tick clears it).
bool timer_TCPUDP_SERVER_idle(int slot) {
    if (slot < 0 || slot >= kLinkSlots) return false;
    const ServerSlot& s = s_servers[slot];
    const SocketConfig& cfg = SysInfoConfig_current.Socket[slot];
    const ServerMode mode = mode_of(cfg);
    if (mode == ServerMode::Off)
        return !s.c_res.listener && !(LTEInfo.link_alarm_mask.load() & (1u << static_cast<unsigned>(slot)));
    return s.c_res.listener && s.opened_udp == (mode == ServerMode::Udp) && s.opened_port == cfg.Port_Local;
}

bool timer_TCPUDP_SERVER_PKRM_VISION_idle(void*) { return s_servers[kVisionServer].c_res.listener != nullptr; }

void sfn_tcp_udp(int server, mg_connection* c, int ev, void* ev_data) {
    if (server < 0 || server > kVisionServer) return;
    ServerSlot& s = s_servers[server];
    const char* name = kServers[server].name;
    switch (ev) {
        case MG_EV_OPEN:
            if (c->is_listening) log_i("%s is listening", name);
            break;
        case MG_EV_ACCEPT: {
            Peer p;
            p.status = 1;
            link_cursor_start(p.cursor, source_of(server));
            s.peers.insert_or_assign(c->id, p);
            report_peers(server);
            log_i("%s accepted a connection", name);
            break;
        }
        case MG_EV_READ: on_read(server, c); break;
        case MG_EV_CLOSE:
            s.peers.erase(c->id);
            if (c->is_udp && c->is_listening) s.udp = UdpPeers{};  // its senders spoke to this socket
            report_peers(server);
            if (s.c_res.listener == c) s.c_res.listener = nullptr;
            log_i("%s disconnected", name);
            break;
        case MG_EV_ERROR: {
            auto it = s.peers.find(c->id);
            if (it != s.peers.end()) it->second.status = 0;
            report_peers(server);
            log_i("%s error: %s", name, static_cast<const char*>(ev_data));
            break;
        }
        case MG_EV_POLL: {
            if (c->is_udp && c->is_listening) {
                const size_t queued = udp_push(server, c);
                if (LinkTraffic* t = traffic_of(server)) link_traffic_sent(*t, queued);
                break;
            }
            if (!c->is_accepted) break;
            if (c->recv.len) take_received(server, c);  // what the board's queue could not take yet
            auto it = s.peers.find(c->id);
            if (it == s.peers.end() || !it->second.status) break;
            if (link_backlog_exceeded(c, name)) break;
            const size_t queued = link_push(c, it->second.cursor, source_of(server));
            if (LinkTraffic* t = traffic_of(server)) link_traffic_sent(*t, queued);
            break;
        }
        default: break;
    }
}

size_t tcpudp_server_peers(int server) {
    if (server < 0 || server > kVisionServer) return 0;
    size_t n = udp_served(s_servers[server].udp);
    for (const auto& kv : s_servers[server].peers) n += kv.second.status ? 1 : 0;
    return n;
}

void tcpudp_server_reset_for_tests() {
    for (ServerSlot& s : s_servers) {
        std::memset(s.s_conn_Cur, 0, sizeof s.s_conn_Cur);
        std::memset(s.s_conn_Pre, 0, sizeof s.s_conn_Pre);
        s.c_res = {};
        s.opened_port = -1;
        s.opened_udp = false;
        s.peers.clear();
        s.udp = UdpPeers{};
    }
}
