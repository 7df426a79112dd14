// The end of a turn for every connection: write what is queued, give idle
// buffers back, time out silent HTTP clients, close what must close, and
// keep all buffers within the shared memory cap.
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "mgr_core.h"
#include "net_limits.h"

namespace lh_net {
namespace {

// An empty buffer that once held an upload or a burst gives its memory back.
// So does any empty buffer of a connection that has been quiet a while
// (a keep-alive client between page loads holds no buffers).
void trim(mg_iobuf* io, bool quiet) {
    if (io->len == 0 && io->size && (quiet || io->size > (1u << 20))) mg_iobuf_resize(io, 0);
}

// Accepted HTTP connections: a request header that does not come in
// time is answered 408; a connection on which nothing moves is closed.
// (WebSocket and outgoing connections may stay quiet for ever.)
void check_timeouts(const ConnPtr& k, uint64_t now) {
    mg_connection* c = &k->c;
    if (!k->is_accepted_http() || k->phase != Phase::Open || k->ps.refuse_input) return;
    if (c->is_answer_pending) return;  // the server owes the answer, not the client
    if (http_header_overdue(c, now, kHeaderTimeoutMs)) {
        http_refuse(c, 408, "Request Timeout");
    } else if (now > k->last_io && now - k->last_io >= kIdleTimeoutMs) {  // (last_io may be later than now)
        diag("%lu idle for %llu ms: closed", c->id, (unsigned long long)(now - k->last_io));
        c->is_closing = 1;
    }
}

}  // namespace

// End of a turn for one connection: write, then close what must close.
void service(const ConnPtr& k, uint64_t now) {
    mg_connection* c = &k->c;
    if (c->is_closing) return mg_close_conn(c);
    if (k->wake_only && k->m->quiet_turn) wake_quiet_turn(k);
    flush(k);
    if (k->closed()) return;
    const bool quiet = now > k->last_io && now - k->last_io >= kQuietBufferReleaseMs;
    trim(&c->recv, quiet);
    trim(&c->send, quiet);
    check_timeouts(k, now);
    if (c->is_closing) return mg_close_conn(c);
    if (k->phase == Phase::Lingering) {
        if (now >= k->linger_until) mg_close_conn(c);
        return;
    }
    if (!c->is_draining || c->send.len != 0 || file_pending(c)) return;
    // (A peer that has already ended its sending side has nothing left to
    // drop: it closes at once.)
    if (k->ps.refuse_input && k->kind == Kind::Stream && k->phase == Phase::Open && !k->io->is_tls() && !k->peer_eof) {
        // Let the client read our error answer: stop sending, and drop
        // what it still sends until it closes or the grace time ends.
        shutdown(k->fd, SHUT_WR);
        k->phase = Phase::Lingering;
        k->linger_until = now + kLingerMs;
        return;
    }
    mg_close_conn(c);
}

// Buffer memory of all connections; when queued output takes it past the
// cap, the connections with the largest backlogs that are not reading
// anyway are closed until it fits.
void enforce_memory_cap(Mgr* m) {
    size_t total = 0;
    for (mg_connection* c = m->pub->conns; c; c = c->next) total += c->recv.size + c->send.size;
    m->buffered = total;
    if (total <= kMaxBufferedTotal) return;
    std::vector<Conn*> stalled;
    for (mg_connection* c = m->pub->conns; c; c = c->next)
        if (c->send.len >= kOutputPauseBytes) stalled.push_back(K(c));
    std::sort(stalled.begin(), stalled.end(), [](Conn* a, Conn* b) { return a->c.send.len > b->c.send.len; });
    for (Conn* k : stalled) {
        if (m->buffered <= kMaxBufferedTotal) break;
        size_t held = k->c.recv.size + k->c.send.size;
        mg_error(&k->c, "%zu bytes unsent while buffers hold %zu: closed", k->c.send.len, m->buffered);
        mg_close_conn(&k->c);
        m->buffered -= held;
    }
}

}  // namespace lh_net
