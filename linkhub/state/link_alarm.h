// The link alarm mask, LTEInfo.link_alarm_mask (lte_info.h): one bit per
// network link that is configured but has no established connection.
// Written by the link timers and handlers on the main thread; read by the
// heartbeat thread (the error text it reports) and the web API, so it is
// one atomic byte, no lock.
#pragma once

#include <cstdint>

#include "state/lte_info.h"

// Bits 0..4: link slots 0..4 (client and server of a slot share the bit),
// bit 5: NTRIP client, bit 6: local caster upload.
constexpr unsigned kAlarmBitNtripClient = 5;
constexpr unsigned kAlarmBitNtripCaster = 6;
