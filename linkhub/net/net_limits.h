// What one peer, or all of them together, may cost the event manager.
//
// The main loop also runs the board's command layer and the links, and the
// receive ring it reads holds 20448 bytes: 444 ms of a full 460800-baud
// stream (46080 bytes/s). A turn that lasts longer loses board data for
// every client, so no peer may make a turn long, and no peer may make the
// daemon's memory grow without bound. Each limit says where it applies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mg.h"

namespace lh_net {

// ---------------------------------------------------------------- work per turn

// Bytes read from one connection in one turn. The rest waits in the
// socket (the peer's TCP window closes) until the next turn. 128 KiB a
// turn still moves a 25 MiB upload in 200 turns, and bounds what one turn
// parses for one peer.
constexpr size_t kReadPerTurn = 128 * 1024;

// Requests or WebSocket frames handed to the handler per connection and
// turn. A pipelined flood of small requests (a HEAD is ~30 bytes, so one
// 128 KiB read holds ~4000) is served 64 at a time; the rest is parsed in
// the following turns. 64 answers of a few hundred bytes cost well under a
// millisecond in a release build.
constexpr unsigned kMessagesPerTurn = 64;

// Accepts per listener and turn: connection floods come in slices.
constexpr int kAcceptsPerTurn = 64;

// ---------------------------------------------------------------- output backpressure

// A connection whose unsent output reaches this is not read (nor are its
// queued requests parsed) until the output drains below kOutputResumeBytes:
// a client that sends requests but never reads the answers stops costing
// work and memory here. 256 KiB is the static file service's refill mark,
// so a streaming download pauses its reader exactly as before.
constexpr size_t kOutputPauseBytes = 256 * 1024;
constexpr size_t kOutputResumeBytes = 64 * 1024;

// ---------------------------------------------------------------- input held by its owner

// A connection whose owner set is_read_held is looked at again this often
// (not read meanwhile, so its peer's TCP window closes).
constexpr uint64_t kHeldReadRetryMs = 20;

// ---------------------------------------------------------------- memory of all connections

// Receive and send buffers of all connections together. One upload at the
// 25 MiB request limit (MG_MAX_RECV_SIZE, which routes rely on) must still
// fit, with 7 MiB to spare for everybody else's requests and output:
// 25 MiB + 7 MiB = 32 MiB. An HTTP request whose body would take the total
// past it is answered 503 and closed; other connections stop being read
// until memory is free again; when queued output takes the total past it,
// the connections with the largest backlogs (each over kOutputPauseBytes,
// i.e. not reading) are closed until the total fits.
constexpr size_t kMaxBufferedTotal = 32u * 1024 * 1024;
// Receive buffers start at 4 KiB (a browser's request header fits), are
// read into while 2 KiB are free, double up to 1 MiB and then grow by 1 MiB,
// so a body holds at most 1 MiB more than it has received, and 1024
// connections with one request each hold 4 MiB, well inside the cap.
constexpr size_t kRecvInitial = 4096;
constexpr size_t kRecvMinRoom = 2048;
constexpr size_t kRecvDoubleUpTo = 1024 * 1024;
static_assert(kMaxBufferedTotal > MG_MAX_RECV_SIZE, "one largest upload must fit");

// ---------------------------------------------------------------- connections

// Accepted connections at once. A browser opens at most six per host and
// the module serves a handful of users, so 1024 is ample; each idle
// connection costs a few KB. It is further held below the descriptor limit
// (read at start) minus kReservedFds, which keeps descriptors for the
// links, files, log and pipes whatever the clients do. At the limit the
// listeners stop accepting (new clients wait in the kernel's backlog)
// until a connection closes.
constexpr size_t kMaxAccepted = 1024;
constexpr size_t kReservedFds = 64;

// After accept() fails for lack of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM), or at the connection limit, the listener rests this
// long instead of being re-armed at once: a pending connection keeps the
// listener readable, and re-arming at once spins the loop at 100 % CPU.
constexpr uint64_t kAcceptBackoffMs = 250;

// ---------------------------------------------------------------- time-outs (accepted HTTP connections only)

// A request header must be complete this long after its first byte was
// parsed. A browser sends it in one packet; a client that trickles it
// holds a connection and its buffer. Answered 408, then closed.
constexpr uint64_t kHeaderTimeoutMs = 5000;

// An HTTP connection on which nothing was read or written for this long is
// closed: between requests (keep-alive), and also in the middle of a body
// or an answer that does not move. WebSocket connections and outgoing
// connections are never idle-closed: a WebSocket client or a link may
// legitimately stay quiet for any length of time. Nor is a connection whose
// answer a handler still owes (is_answer_pending: the mountpoint query waits
// up to 30 s for the caster).
constexpr uint64_t kIdleTimeoutMs = 10000;

// Empty receive and send buffers of a connection on which nothing moved
// for this long are freed: 1000 keep-alive clients between page loads then
// cost well under 1 KB each instead of a few pages each.
constexpr uint64_t kQuietBufferReleaseMs = 1000;

// How long a refused HTTP client may still send (and have it dropped)
// after its error answer, so it gets to read that answer.
constexpr uint64_t kLingerMs = 2000;

// ---------------------------------------------------------------- dead peers

// Outgoing TCP connections (casters, link peers, account service): a peer
// that is gone is noticed within about a minute. Idle: keepalive probes
// after 30 s of silence, every 10 s, 3 unanswered end it (60 s). With
// unsent data: the user time-out ends it after 60 s without an
// acknowledgement.
constexpr int kKeepaliveIdleSec = 30;
constexpr int kKeepaliveIntervalSec = 10;
constexpr int kKeepaliveProbes = 3;
constexpr unsigned kTcpUserTimeoutMs = 60000;

}  // namespace lh_net
