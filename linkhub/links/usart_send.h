// The one way bytes go to the GNSS board: the send ring drained by app.
#pragma once

// 1 when sending is allowed now (direct-link mode off, no voice prompt
// hold-off pending), else 0. A copy by another thread in progress is no
// refusal: send_usart_data waits for it and then sends.
int is_can_send_usart_data();

// Appends length bytes to the send ring if the gate allows it. Bytes that
// find no room (app has not drained the ring yet) wait in a bounded queue,
// in order; a message that would overflow the queue is refused whole, with
// a log line. Nothing unread in the ring is ever overwritten.
void send_usart_data(const void* bytes, int length);

// Writes bytes to the log at verbose level in pieces of at most 255 bytes.
void SaveLog(const void* bytes, int length);

#include "shm_ring.h"
#include "state/segments.h"
#include <cstddef>
#include <cstdint>

// Most bytes that may wait for room in the send ring.
constexpr size_t kSendQueueLimit = 512 * 1024;

// Moves waiting bytes into the send ring as far as app has drained it;
// called once per main-loop turn. Held while direct-link mode or a voice
// hold-off lasts.
void flush_usart_send_queue();

// Bytes waiting for room in the send ring.
size_t usart_send_queued();

// Start-up: takes the attached send segment into use (USARTINFO_SEND).
void attach_send_segment(shm::SendSegment* seg);

// For tests: empty the queue and restore its limit / set another limit.
void reset_usart_send_queue();
void set_usart_send_queue_limit(size_t bytes);
