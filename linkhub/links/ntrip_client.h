// NTRIP client: one TCP connection to a caster. ROVER: logs in to a
// mountpoint, uploads the latest GGA line every 5 s and passes the caster's
// corrections to the board (and to the RTCM frame checker). BASE: logs in as
// a source and uploads the board's corrections. On request it reads the
// caster's sourcetable into the mountpoint list sentence instead.
//
// Runs on the main thread: timer_Ntrip_Client (every 1000 ms) picks the
// parameters (configuration or CORS account) and keeps the connection up;
// cfn_Ntrip_Client runs the exchange on every poll. The client state, the
// authorisation state, the requests and the run-time target are in
// NET_run_info; the alarm bit in LTEInfo.link_alarm_mask (state/link_alarm.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_connection;

constexpr uint32_t kNtripClientPeriodMs = 1000;
constexpr uint32_t kNtripRingSize = 20480;
constexpr size_t kNtripRequestSize = 1024;

enum NtripClientState : int32_t {
    kNtripStart = 0,
    kNtripSourcetable = 1,
    kNtripSendRequest = 2,
    kNtripAwaitReply = 3,
    kNtripStreaming = 4,
};

// Bytes received from the caster. Main thread only.
struct NTRIPParser_t {
    uint32_t pos;  // write position
    uint8_t data[kNtripRingSize];
};
extern NTRIPParser_t NTRIPParser;

// 1 when the client is wanted: ROVER or BASE, data link NETWORK, connect
// type not RADIDU.
int GetNtripConnect();

// The 1000 ms timer; arg is the event manager.
void timer_Ntrip_Client(void* mgr);
// Connection handler; fn_data is the client's connection record.
void cfn_Ntrip_Client(mg_connection* c, int ev, void* ev_data, void* fn_data);

// One client step on the connection (poll of a connected client).
void Process_Ntrip_Client(mg_connection* c);
// Drains c (may be nullptr) when the caster, mountpoint or user changed,
// a reconnect was requested or the client is no longer wanted.
void Process_Ntrip_Detect(mg_connection* c);
// Builds the login request into buffer (kNtripRequestSize bytes); 1 when it
// may be sent, 0 when not (LOCAL caster changed, or no client work mode).
int send_ntrip(char* buffer);
// Classifies the caster's reply received so far (ICY 200 OK, 401, ...).
void pro_ntrip_find();

// Tests: every static of the client back to its start-up state.
void ntrip_client_reset_for_tests();
