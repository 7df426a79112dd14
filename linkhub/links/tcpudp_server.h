// The server side of the five link slots and the vision server.
//
// A slot in a server mode listens on its Port_Local (TCP or UDP) and sends
// its peers the NMEA ring (ROVER work mode) or the correction ring (BASE),
// slot 4 the unparsed board stream in every mode; what peers send goes to
// the board from slot 4 and from the slot named as differential source.
// The vision server listens on TCP port 8083 and sends the vision ring.
//
// Every peer (each accepted connection, each UDP sender) has its own cursor
// and status: it gets the whole stream from its arrival on, whatever the
// other peers of the slot do. A UDP listener serves every sender heard in
// the last minute (and its newest sender in any case), up to eight. One implementation serves every slot and the
// vision server; their differences are rows of the table in
// tcpudp_server.cpp. All of it runs on the main thread inside mg_mgr_poll.
#pragma once

#include <cstddef>

#include "links/tcpip_client.h"

struct mg_connection;

constexpr unsigned kServerTimerPeriodMs = 1000;  // slots 0..3
constexpr unsigned kServer4TimerPeriodMs = 100;
constexpr unsigned kVisionTimerPeriodMs = 50;
constexpr int kVisionPort = 8083;

// Slot timer (arg: the event manager): opens the listener for the slot's
// mode and port, reopens it at once when they changed, closes it when the
// slot is no server.
void timer_TCPUDP_SERVER(int slot, void* mgr);
// Listener and peer handler of slot 0..4, or of the vision server (kVisionServer).
void sfn_tcp_udp(int server, mg_connection* c, int ev, void* ev_data);
constexpr int kVisionServer = kLinkSlots;

template <int N>
void timer_TCPUDP_SERVER_n(void* mgr) {
    timer_TCPUDP_SERVER(N, mgr);
}
template <int N>
void sfn_tcp_udp_n(mg_connection* c, int ev, void* ev_data, void*) {
    sfn_tcp_udp(N, c, ev, ev_data);
}

constexpr void (*timer_TCPUDP_SERVER_0)(void*) = timer_TCPUDP_SERVER_n<0>;
constexpr void (*timer_TCPUDP_SERVER_1)(void*) = timer_TCPUDP_SERVER_n<1>;
constexpr void (*timer_TCPUDP_SERVER_2)(void*) = timer_TCPUDP_SERVER_n<2>;
constexpr void (*timer_TCPUDP_SERVER_3)(void*) = timer_TCPUDP_SERVER_n<3>;
constexpr void (*timer_TCPUDP_SERVER_4)(void*) = timer_TCPUDP_SERVER_n<4>;
constexpr void (*const kServerTimers[kLinkSlots])(void*) = {
    timer_TCPUDP_SERVER_0, timer_TCPUDP_SERVER_1, timer_TCPUDP_SERVER_2, timer_TCPUDP_SERVER_3, timer_TCPUDP_SERVER_4};
constexpr unsigned kServerTimerPeriods[kLinkSlots] = {kServerTimerPeriodMs, kServerTimerPeriodMs, kServerTimerPeriodMs,
                                                      kServerTimerPeriodMs, kServer4TimerPeriodMs};
constexpr void (*sfn_tcp_udp_0)(mg_connection*, int, void*, void*) = sfn_tcp_udp_n<0>;
constexpr void (*sfn_tcp_udp_1)(mg_connection*, int, void*, void*) = sfn_tcp_udp_n<1>;
constexpr void (*sfn_tcp_udp_2)(mg_connection*, int, void*, void*) = sfn_tcp_udp_n<2>;
constexpr void (*sfn_tcp_udp_3)(mg_connection*, int, void*, void*) = sfn_tcp_udp_n<3>;
constexpr void (*sfn_tcp_udp_4)(mg_connection*, int, void*, void*) = sfn_tcp_udp_n<4>;
constexpr void (*sfn_tcp_vision)(mg_connection*, int, void*, void*) = sfn_tcp_udp_n<kVisionServer>;

// Vision server timer (arg: the event manager): keeps the listener on 8083 open.
void timer_TCPUDP_SERVER_PKRM_VISION(void* mgr);

// Whether the next tick of a slot timer / the vision timer would change
// nothing (mg_timer_idle_when): then the loop need not wake for it.
bool timer_TCPUDP_SERVER_idle(int slot);
template <int N>
bool timer_TCPUDP_SERVER_idle_n(void*) {
    return timer_TCPUDP_SERVER_idle(N);
}
constexpr bool (*const kServerTimersIdle[kLinkSlots])(void*) = {
    timer_TCPUDP_SERVER_idle_n<0>, timer_TCPUDP_SERVER_idle_n<1>, timer_TCPUDP_SERVER_idle_n<2>,
    timer_TCPUDP_SERVER_idle_n<3>, timer_TCPUDP_SERVER_idle_n<4>};
bool timer_TCPUDP_SERVER_PKRM_VISION_idle(void* mgr);

// Peers a server (slot or kVisionServer) serves now; for tests and benchmarks.
size_t tcpudp_server_peers(int server);
// Back to the start-up state (tests only; closes nothing).
void tcpudp_server_reset_for_tests();
