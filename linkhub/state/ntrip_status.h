// Link alarm bits and the NTRIP client's state as the heartbeat reports it.
// Written by the links on the main thread, read by the heartbeat thread and
// the web API: single atomic words, no lock.
#pragma once

#include <atomic>
#include <cstdint>

// Bit n (0..4) link slot n, bit 5 the NTRIP client, bit 6 the local caster
// upload. A set bit: the link is configured but has no connection.
constexpr uint8_t kAlarmNtripClient = 1u << 5;
constexpr uint8_t kAlarmNtripCaster = 1u << 6;

struct NtripStatus_t {
    std::atomic<uint8_t> link_alarm_mask;
};

extern NtripStatus_t NtripStatus;

inline void set_link_alarm(uint8_t bits) { NtripStatus.link_alarm_mask.fetch_or(bits); }
inline void clear_link_alarm(uint8_t bits) {
    NtripStatus.link_alarm_mask.fetch_and(static_cast<uint8_t>(~bits));
}

// The NTRIP code of the HEART line from the client state of
// NET_run_info.client_state: 0 -> 1 (logging in), 1..3 -> 6 (request under
// way), 4 -> 7 (streaming), anything else 0.
inline int ntrip_heart_code(int32_t client_state) {
    if (client_state == 0) return 1;
    if (client_state >= 1 && client_state <= 3) return 6;
    if (client_state == 4) return 7;
    return 0;
}
