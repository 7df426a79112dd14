// Client links of the five slots: timer_TCPIP_n keeps the connection to the
// configured peer, cfn_TCPIP_n moves the data on every poll.
#include "links/tcpip_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "links/link_source.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "net/mg.h"
#include "state/config_records.h"
#include "state/link_counters.h"
#include "text_aa.h"

namespace {

struct DataType {
    const char* name;  // matched on its first `len` characters, any letter case
    size_t len;
    LinkSource source;
};

constexpr DataType kText{"GNSS-TEXT", 9, LinkSource::Nmea};
constexpr DataType kDiff{"GNSS-DIFF", 9, LinkSource::Correction};
constexpr DataType kRaw{"GNSS-RAW", 8, LinkSource::Raw};
constexpr DataType kIns{"INS-NAVI", 8, LinkSource::Ins};
constexpr DataType kHmpnt{"HMPNT", 5, LinkSource::Hmpnt};
constexpr DataType kBoardText{"GNSS-TEXT", 9, LinkSource::Board};

// The per-slot differences, and nothing else.
struct ClientSlotRow {
    DataType types[4];       // tested in order; a name of NULL ends the list
    const char* timer_name;  // how the timer's lines name the slot
    const char* off_name;    // ... and its line when a client mode is switched off
    bool to_board;           // what the peer sends goes to the board
};

const ClientSlotRow kClientSlots[kLinkSlots] = {
    {{kText, kDiff, kRaw, kHmpnt}, "CLIENT", "CLIENT", false},
    {{kText, kDiff, kRaw, kIns}, "CLIENT", "CLIENT", false},
    {{kText, kDiff, kRaw, {}}, "CLIENT", "CLIENT", false},
    {{kText, kDiff, kRaw, {}}, "TCPIP CLIENT_3", "TCPIP CLIENT_3", false},
    {{kBoardText, {}, {}, {}}, "CLIENT_4", "TCPIP CLIENT_4", true},
};

// Handler data of a slot's connection.
struct ClientRes {
    int32_t connected;    // 0 until the connection is established
    mg_connection* conn;  // the live connection, NULL when there is none
};

struct ClientSlot {
    char s_conn_Cur[100];  // peer URL of the last tick
    char s_conn_Pre[100];  // peer URL of the last (re)connect
    ClientRes c_res;
    LinkCursor nsOut;       // cursor into the slot's source
    char unknown_type[12];  // data type last reported as unknown
    size_t pushed;          // bytes pushed since the last count line
};

ClientSlot s_slots[kLinkSlots];

const mg_event_handler_t kClientHandlers[kLinkSlots] = {cfn_TCPIP_0, cfn_TCPIP_1, cfn_TCPIP_2, cfn_TCPIP_3,
                                                        cfn_TCPIP_4};

// Peer bytes shown in a log line at most (a peer may send megabytes).
constexpr int kLoggedPeerBytes = 200;

enum class ClientMode { Off, Tcp, Udp };

ClientMode mode_of(const SocketConfig& cfg) {
    if (CompareString_Aa(cfg.Type_Mode, "UDP-CLIENT", 10)) return ClientMode::Udp;
    if (CompareString_Aa(cfg.Type_Mode, "TCP-CLIENT", 10)) return ClientMode::Tcp;
    return ClientMode::Off;
}

LinkSource source_of(int slot) {
    ClientSlot& s = s_slots[slot];
    const char* type = SysInfoConfig_current.Socket[slot].Type_Data;
    for (const DataType& t : kClientSlots[slot].types) {
        if (!t.name) break;
        if (CompareString_Aa(type, t.name, t.len)) return t.source;
    }
    // Reported once per data type text, not on every poll of a busy link.
    char shown[sizeof s.unknown_type] = {};
    std::snprintf(shown, sizeof shown, "%.*s", static_cast<int>(sizeof SysInfoConfig_current.Socket[slot].Type_Data),
                  type);
    if (std::strcmp(shown, s.unknown_type) != 0) {
        log_i("Process_TCPIP_%d data type unknown:%s,set default :GNSS-TEXT", slot, shown);
        std::memcpy(s.unknown_type, shown, sizeof shown);
    }
    return LinkSource::Nmea;
}

void push(int slot, mg_connection* c) {
    ClientSlot& s = s_slots[slot];
    LinkSource src = source_of(slot);
    if (link_backlog_exceeded(c, kClientSlots[slot].timer_name)) return;
    const size_t queued = link_push(c, s.nsOut, src);
    s.pushed += queued;
    link_traffic_sent(LinkCounters.slot[slot], queued);
}

// Slot 4's peer talks to the board (as far as the board's queue takes it
// now); what other slots' peers send is dropped.
void take_received(int slot, mg_connection* c) {
    if (kClientSlots[slot].to_board) {
        link_to_board(c);
    } else {
        link_drop_received(c);
    }
}

}  // namespace

void timer_TCPIP(int slot, void* arg) {
    if (slot < 0 || slot >= kLinkSlots) return;
    auto* mgr = static_cast<mg_mgr*>(arg);
    ClientSlot& s = s_slots[slot];
    const ClientSlotRow& row = kClientSlots[slot];
    const SocketConfig& cfg = SysInfoConfig_current.Socket[slot];
    ClientMode mode = mode_of(cfg);

    if (mode != ClientMode::Off) {
        std::snprintf(s.s_conn_Cur, sizeof s.s_conn_Cur, "%s://%.*s:%d", mode == ClientMode::Udp ? "udp" : "tcp",
                      static_cast<int>(strnlen(cfg.IP, sizeof cfg.IP)), cfg.IP, cfg.Port_Remote);
    }
    link_url_step(row.timer_name, s.s_conn_Cur, s.s_conn_Pre, sizeof s.s_conn_Pre, &s.c_res.conn);
    if (mode == ClientMode::Off) {
        link_off_step(row.off_name, &s.c_res.conn, static_cast<unsigned>(slot));
        return;
    }

    if (s.pushed) {
        log_d("TCPIP[%d]:%zu", slot, s.pushed);
        s.pushed = 0;
    }
    if (!s.c_res.conn) {
        s.c_res.connected = 0;
        link_traffic_known(LinkCounters.slot[slot]);
        s.c_res.conn = mg_connect(mgr, s.s_conn_Cur, kClientHandlers[slot], &s.c_res);
        link_open_logged(row.timer_name, s.c_res.conn, slot);
    }
}

void cfn_TCPIP(int slot, mg_connection* c, int ev, void* ev_data, void* fn_data) {
    if (slot < 0 || slot >= kLinkSlots) return;
    ClientSlot& s = s_slots[slot];
    auto* res = static_cast<ClientRes*>(fn_data);
    switch (ev) {
        case MG_EV_OPEN: log_i("CLIENT_%d has been initialized", slot); break;
        case MG_EV_CONNECT:
            log_i("CLIENT_%d connected", slot);
            res->connected = 1;
            link_traffic_restart(LinkCounters.slot[slot]);
            link_traffic_connected(LinkCounters.slot[slot], true);
            // The peer goes on where it was cut off while the ring still
            // holds that, so a short outage leaves no gap; after an overrun
            // (or at the first connection) it gets the stream from now on.
            link_cursor_resume(s.nsOut, source_of(slot));
            link_alarm(static_cast<unsigned>(slot), false);
            break;
        case MG_EV_READ: {
            // The new bytes (older ones may still wait for the board's queue).
            const size_t fresh = std::min(c->recv.len, static_cast<size_t>(*static_cast<long*>(ev_data)));
            const int shown = fresh < static_cast<size_t>(kLoggedPeerBytes) ? static_cast<int>(fresh) : kLoggedPeerBytes;
            log_i("CLIENT_%d got data: %.*s", slot, shown,
                  reinterpret_cast<const char*>(c->recv.buf + c->recv.len - fresh));
            take_received(slot, c);
            break;
        }
        case MG_EV_CLOSE:
            log_i("CLIENT_%d disconnected", slot);
            // link_close forgets the connection before closing it: no
            // connection left means this was the slot's.
            if (res->conn == c || !res->conn) link_traffic_connected(LinkCounters.slot[slot], false);
            if (res->conn == c) {
                res->conn = nullptr;
                res->connected = 0;
            }
            link_alarm(static_cast<unsigned>(slot), true);
            break;
        case MG_EV_ERROR:
            log_i("CLIENT_%d error: %s", slot, static_cast<const char*>(ev_data));
            link_alarm(static_cast<unsigned>(slot), true);
            break;
        case MG_EV_POLL:
            if (c->recv.len) take_received(slot, c);  // what the board's queue could not take yet
            if (res->connected && res->conn == c) push(slot, c);
            break;
        default: break;
    }
}

mg_connection* tcpip_client_conn(int slot) {
    return slot >= 0 && slot < kLinkSlots ? s_slots[slot].c_res.conn : nullptr;
}

bool tcpip_client_connected(int slot) {
    return slot >= 0 && slot < kLinkSlots && s_slots[slot].c_res.conn && s_slots[slot].c_res.connected;
}

void tcpip_client_reset_for_tests() {
    for (ClientSlot& s : s_slots) s = ClientSlot{};
    link_sources_reset_for_tests();
}
