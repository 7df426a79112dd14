// CORS account service client. Under the connect type CLOUD the NTRIP
// client takes its caster, mountpoint and credential from an account that
// this client asks the account service for ("AccountRequest", once the
// receiver has a position) and then reports as in use ("AccountUsing")
// every 5 s. Any reply may carry a new account ("RequestSuccess",
// "ReplaceSuccess") or take it back ("ForceRecycle").
//
// One form POST per fresh connection to port 8082, path
// "/Service/AccountAssignment", of the host named in the deployment file
// (sys::Path::cors_service; "https://" before the host for TLS, checked
// against the CA file sys::Path::cors_ca). The reply is read when the whole
// HTTP message is in, so members in a later TCP segment than the marker
// are not lost. The account lives in NET_run_info.account; main thread
// only (the NTRIP client's timer reads it).
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_connection;

constexpr uint32_t kCorsPeriodMs = 5000;
constexpr uint16_t kCorsServicePort = 8082;
constexpr const char* kCorsServicePath = "/Service/AccountAssignment";
constexpr uint64_t kCorsExchangeMs = 15000;  // connect (and, here, the whole exchange) deadline

// Account states (NET_run_info.account.state).
enum CorsState : uint8_t {
    kCorsReset = 0,         // clear the ready flag, start over
    kCorsWaitInit = 1,      // wait until the connect type is known
    kCorsWaitCloud = 2,     // stays here under LOCAL
    kCorsWaitPosition = 4,  // wait for a position
    kCorsRequest = 5,       // ask for an account until one arrives
    kCorsUsing = 6,         // report the account in use
};

// The 5000 ms timer; arg is the event manager.
void timer_ProcessCORS(void* mgr);
// Connection handler of one exchange.
void cfn_ProcessCORS(mg_connection* c, int ev, void* ev_data, void* fn_data);

// Reads one whole reply of the service (status line, headers and body)
// into the account: a new account, a recycle, or only a log line.
void Process_CORSInfo(const char* reply, size_t len);

// Builds the request (header and body) of the current account state into
// buffer; returns its length, 0 when nothing is to be sent (no position,
// or a state without a request, or it would not fit).
size_t cors_build_request(const char* host, size_t host_len, char* buffer, size_t size);

// Tests: the client's statics back to their start-up state.
void cors_client_reset_for_tests();
// Tests: the service's port in place of kCorsServicePort (0: that again),
// so a test listens on an ephemeral port.
void cors_client_use_port_for_tests(uint16_t port);
