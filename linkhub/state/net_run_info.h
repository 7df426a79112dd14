// Run-time state of linkhub (never persisted). A few bytes have fixed
// offsets that several modules rely on; the rest is laid out freely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct NtripTarget {
    char user[100];        // user text
    char credential[100];  // user:password for Basic authorisation
    char host[100];
    char port[10];
    char mountpoint[100];
};

struct CorsAccount {
    char type[3];
    char user_name[50];
    char password[50];
    char user[100];
    char credential[100];
    char ip[50];
    char port[10];
    char access_point[100];
    uint8_t state;
    uint8_t ready;
};

struct NET_run_info_t {
    uint8_t reserved_0[33];
    // 33: mountpoint list (caster sourcetable) wanted; set by the SIC request
    // and the web API, cleared by the NTRIP client when the list is out.
    std::atomic<uint8_t> sourcetable_request;
    // 34: why the last login did (not) work (ntrip::LoginReason of
    // links/ntrip_login.h); written by the link, read by the heartbeat
    // thread (alarm text) and the web API.
    std::atomic<uint8_t> login_reason;
    std::atomic<uint8_t> mount_detect_state;  // 3 when the sentence is ready, 0 when asked/empty
    std::atomic<uint8_t> auth_state;          // 2 after the caster accepted the login
    std::atomic<uint8_t> reconnect_request;
    std::atomic<int32_t>
        client_state;  // NTRIP client: 0 start, 1 sourcetable, 2 send request, 3 await reply, 4 streaming
    NtripTarget target;
    CorsAccount account;
    char mount_result[5120];  // mountpoint list sentence
    uint8_t reserved_tail[6119 - 33 - 5 - 4 - sizeof(NtripTarget) - sizeof(CorsAccount) - 5120 - 2];
    std::atomic<uint8_t> direct_link;  // 6119: nothing may go to the UART
    std::atomic<uint8_t> voice_hold;   // 6120: sending waits 2 s after a prompt
    uint8_t reserved_6121[3];
    std::atomic<int32_t> voice_start_sec;  // 6124: monotonic start of the prompt
    std::atomic<int32_t> voice_start_nsec;
};

static_assert(offsetof(NET_run_info_t, sourcetable_request) == 33, "source table flag");
static_assert(offsetof(NET_run_info_t, direct_link) == 6119, "direct-link flag");
static_assert(offsetof(NET_run_info_t, voice_hold) == 6120, "voice hold-off flag");
static_assert(offsetof(NET_run_info_t, voice_start_sec) == 6124, "voice start time");
static_assert(sizeof(NET_run_info_t) == 6132, "run-time record size");

extern NET_run_info_t NET_run_info;         // the NTRIP client and everything else
extern NET_run_info_t NET_run_info_caster;  // the caster upload (same layout)
