// The link alarm bits of LTEInfo.link_alarm_mask, set and cleared by the
// links on the main thread and read by the heartbeat thread and the web API
// (one atomic byte, no lock).
#pragma once

#include <cstdint>

#include "state/lte_info.h"

// Bit n (0..4) link slot n, bit 5 the NTRIP client, bit 6 the local caster
// upload. A set bit: the link is configured but has no connection.
constexpr uint8_t kAlarmNtripClient = 1u << 5;
constexpr uint8_t kAlarmNtripCaster = 1u << 6;

inline void set_link_alarm(uint8_t bits) { LTEInfo.link_alarm_mask.fetch_or(bits); }
inline void clear_link_alarm(uint8_t bits) {
    LTEInfo.link_alarm_mask.fetch_and(static_cast<uint8_t>(~bits));
}
