// The one way bytes go to the GNSS board: the send ring drained by app.
#pragma once

// 1 when sending is allowed now (direct-link mode off, no other copy in
// progress, no voice prompt hold-off pending), else 0.
int is_can_send_usart_data();

// Appends length bytes to the send ring if the gate allows it.
void send_usart_data(const void* bytes, int length);

// Writes bytes to the log at verbose level in pieces of at most 255 bytes.
void SaveLog(const void* bytes, int length);

#include <cstdint>
#include "shm_ring.h"

// The two shared segments, attached at start-up.
extern shm::RecvSegment* USARTINFO;       // board -> linkhub
extern shm::SendSegment* USARTINFO_SEND;  // linkhub -> board
extern uint32_t USARTINFO_OUT_WS;         // WebSocket push cursor into USARTINFO
