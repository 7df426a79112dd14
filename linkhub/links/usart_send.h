// The one way bytes go to the GNSS board: the send ring drained by app.
#pragma once

#include <cstddef>

// 1 when sending is allowed now (direct-link mode off, no voice prompt
// hold-off pending), else 0. A copy by another thread in progress is no
// refusal: send_usart_data waits for it and then sends.
int is_can_send_usart_data();

// The module's own message (a correction piece, a sentence or line of its
// own): appended to the send ring if the gate allows it. Bytes that find no
// room (app has not drained the ring yet) wait in the own messages' share
// of the queue, in order, ahead of any peer's bytes; a message that would
// overflow the share is refused whole, with a log line. Returns 1 when the
// message was taken, 0 when refused (the caller may keep it and retry).
// Nothing unread in the ring is ever overwritten.
int send_usart_data(const void* bytes, int length);

// A peer's bytes toward the board (a link peer, a WebSocket client). They
// wait in the peers' share of the queue (kPeerQueueLimit), behind the
// module's own messages, so a peer that writes faster than the UART can
// carry never crowds them out.
//
// Stream (TCP): takes as many leading bytes as the share has room for and
// returns that count; the caller keeps the rest and offers it again later
// (while it waits, its peer's TCP window closes). In direct-link mode all
// are taken and dropped; during a voice prompt hold-off none are taken.
size_t send_usart_peer_stream(const void* bytes, size_t length);
// Message (a datagram, a WebSocket message): taken whole while the peers'
// waiting bytes stay within kPeerMessageLimit, else refused whole (false;
// also in direct-link mode or a voice hold-off).
bool send_usart_peer_message(const void* bytes, size_t length);

// Writes bytes to the log at verbose level in pieces of at most 255 bytes.
void SaveLog(const void* bytes, int length);

#include "shm_ring.h"
#include "state/segments.h"
#include <cstddef>
#include <cstdint>

// Most bytes of the module's own messages that may wait for room in the
// send ring.
constexpr size_t kSendQueueLimit = 512 * 1024;
// Most bytes from peers that may wait: about 1.4 s of the UART (46 kB/s), and
// room for the largest UDP datagram (65507 bytes).
constexpr size_t kPeerQueueLimit = 64 * 1024;
// A peer's message (datagram, WebSocket message) is taken while the peers'
// waiting bytes stay within this, the bound of the one queue there was
// before the shares; a TCP stream only up to kPeerQueueLimit (it can wait).
constexpr size_t kPeerMessageLimit = kSendQueueLimit;
// A peer's bytes go into the ring only while it holds less than this, so an
// own message never waits behind more than ~180 ms of peer data (plus the
// rest of a message already begun).
constexpr uint32_t kPeerRingFill = 8 * 1024;
// A peer's stream is queued in pieces of at most this size: an own message
// can go between two of them.
constexpr size_t kPeerStreamPiece = 1024;

// Moves waiting bytes into the send ring as far as app has drained it;
// called once per main-loop turn. Held while direct-link mode or a voice
// hold-off lasts.
void flush_usart_send_queue();

// Bytes waiting for room in the send ring (both shares).
size_t usart_send_queued();
// Bytes the peers' share can take now.
size_t usart_peer_room();

// Start-up: takes the attached send segment into use (USARTINFO_SEND).
void attach_send_segment(shm::SendSegment* seg);

// For tests: empty the queue and restore its limit / set another limit.
void reset_usart_send_queue();
void set_usart_send_queue_limit(size_t bytes);
void set_usart_peer_queue_limit(size_t bytes);
