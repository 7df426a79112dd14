// The link alarm mask: one bit per network link that is configured but has
// no established connection. Written by the link timers and handlers on the
// main thread; read by the heartbeat thread (the error text it reports), so
// it is atomic. It belongs to the module information record once that
// record exists; until then it stands here on its own.
#pragma once

#include <atomic>
#include <cstdint>

// Bits 0..4: link slots 0..4 (client and server of a slot share the bit),
// bit 5: NTRIP client, bit 6: local caster upload.
extern std::atomic<uint8_t> link_alarm_mask;
