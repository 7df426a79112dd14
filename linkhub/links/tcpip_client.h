// The client side of the five link slots (SOCKET1..SOCKET5 = slots 0..4):
// one outgoing TCP or UDP connection per slot to the configured peer,
// carrying the receiver data the slot's data type selects. Slot 4 is also a
// way in: what its peer sends goes to the board.
//
// One implementation serves every slot; the slots differ only in the rows
// of the tables in tcpip_client.cpp (data types, log texts, the way in).
// All of it runs on the main thread inside mg_mgr_poll.
#pragma once

#include <cstdint>

struct mg_connection;

constexpr int kLinkSlots = 5;
constexpr unsigned kClientTimerPeriodMs = 1000;

// Slot timer (arg: the event manager): builds the peer URL from the slot's
// record, reconnects at once when it changed, connects when the link is
// down, closes the link when the slot is no client.
void timer_TCPIP(int slot, void* mgr);
// Connection handler of a slot (fn_data: the slot's ClientRes).
void cfn_TCPIP(int slot, mg_connection* c, int ev, void* ev_data, void* fn_data);

template <int N>
void timer_TCPIP_n(void* mgr) {
    timer_TCPIP(N, mgr);
}
template <int N>
void cfn_TCPIP_n(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    cfn_TCPIP(N, c, ev, ev_data, fn_data);
}

// The slot family by its names.
constexpr void (*timer_TCPIP_0)(void*) = timer_TCPIP_n<0>;
constexpr void (*timer_TCPIP_1)(void*) = timer_TCPIP_n<1>;
constexpr void (*timer_TCPIP_2)(void*) = timer_TCPIP_n<2>;
constexpr void (*timer_TCPIP_3)(void*) = timer_TCPIP_n<3>;
constexpr void (*timer_TCPIP_4)(void*) = timer_TCPIP_n<4>;
constexpr void (*cfn_TCPIP_0)(mg_connection*, int, void*, void*) = cfn_TCPIP_n<0>;
constexpr void (*cfn_TCPIP_1)(mg_connection*, int, void*, void*) = cfn_TCPIP_n<1>;
constexpr void (*cfn_TCPIP_2)(mg_connection*, int, void*, void*) = cfn_TCPIP_n<2>;
constexpr void (*cfn_TCPIP_3)(mg_connection*, int, void*, void*) = cfn_TCPIP_n<3>;
constexpr void (*cfn_TCPIP_4)(mg_connection*, int, void*, void*) = cfn_TCPIP_n<4>;
constexpr void (*const kClientTimers[kLinkSlots])(void*) = {timer_TCPIP_0, timer_TCPIP_1, timer_TCPIP_2, timer_TCPIP_3,
                                                            timer_TCPIP_4};

// The slot's live connection (NULL when down) and whether it is connected;
// for tests and benchmarks.
mg_connection* tcpip_client_conn(int slot);
bool tcpip_client_connected(int slot);
// Back to the start-up state (tests only; closes nothing).
void tcpip_client_reset_for_tests();
