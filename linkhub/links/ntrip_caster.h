// Upload of the board's corrections to the NTRIP caster program on the
// module itself (TCP port 8000 of the local host). While the work mode is
// BASE and the caster is enabled, timer_Ntrip_Caster (every 1000 ms) keeps
// one connection; cfn_Ntrip_Caster logs in as a source ("SOURCE okapi
// /<CasterMountPoint>") and then sends the correction ring from a cursor of
// its own, so the BASE upload of the NTRIP client may run at the same time.
// A changed caster mountpoint drains the connection and the next login uses
// the new one. State in NET_run_info_caster; alarm bit 6 (state/link_alarm.h)
// while the upload is wanted and not connected. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_connection;

constexpr uint32_t kNtripCasterPeriodMs = 1000;
constexpr const char* kLocalCasterUrl = "tcp://0.0.0.0:8000";  // reaches the local host
constexpr size_t kCasterReplySize = 100;

enum NtripCasterState : int32_t {
    kCasterStart = 0,
    kCasterSendLogin = 2,
    kCasterAwaitReply = 3,
    kCasterUploading = 4,
};

// 1 when CasterEnable is 1 and the work mode is BASE.
int GetNtripConnect_Caster();

// The 1000 ms timer; arg is the event manager.
void timer_Ntrip_Caster(void* mgr);
// Connection handler; fn_data is the upload's connection record.
void cfn_Ntrip_Caster(mg_connection* c, int ev, void* ev_data, void* fn_data);

// One upload step on the connection (poll of a connected upload).
void Process_Ntrip_Caster(mg_connection* c);
// Drains c (may be nullptr) when the caster mountpoint changed, a reconnect
// was requested or the upload is no longer wanted.
void Process_NtripCaster_Detect(mg_connection* c);
// Builds the login into buffer (kNtripRequestSize bytes); returns its
// length, 0 outside the BASE work mode (nothing is sent then).
size_t send_ntrip_caster(char* buffer);

// Tests: every static of the upload back to its start-up state.
void ntrip_caster_reset_for_tests();
// Tests: the caster's address in place of kLocalCasterUrl (nullptr: that
// again), so a test listens on an ephemeral port; url must outlive its use.
void ntrip_caster_use_url_for_tests(const char* url);
