// app's two shared segments as linkhub sees them, and the readers' cursors
// into the receive ring (the ring has no read position of its own).
#pragma once

#include <cstdint>

#include "shm_ring.h"

// Attached at start-up (attach_segments, attach_send_segment).
extern shm::RecvSegment* USARTINFO;       // board -> linkhub
extern shm::SendSegment* USARTINFO_SEND;  // linkhub -> board

extern uint32_t USARTINFO_OUT_COMMAND;  // command layer's cursor into USARTINFO
extern uint32_t USARTINFO_OUT_WS;       // WebSocket push cursor into USARTINFO
