// Readiness: the edges of the manager's epoll set, the arming that turns
// an edge into a read or a write, and the reads left for a later turn.
#include <sys/epoll.h>

#include "mgr_core.h"

namespace lh_net {
namespace {

void on_readable(const ConnPtr& k) {
    switch (k->kind) {
        case Kind::TcpListener: return accept_all(k);
        case Kind::Udp:
        case Kind::UdpListener: return k->wake_only ? wake_edge(k) : read_datagrams(k);
        case Kind::Stream:
        case Kind::Pipe: return read_stream(k);
    }
}

void on_writable(const ConnPtr& k) {
    if (k->phase == Phase::Connecting) return connect_done(k);
    if (k->phase == Phase::TlsHandshake) return tls_step(k);
    flush(k);
    if (k->io && k->io->is_tls() && !k->closed()) arm_read(k);
}

// Waits for the next edge (armed), or, when one came while none was
// armed, acts on it later in this turn: no edge is lost.
void arm(const ConnPtr& k, bool Conn::*armed, bool Conn::*edge, void (*act)(const ConnPtr&)) {
    if (!(k.get()->*edge)) {
        k.get()->*armed = true;
        return;
    }
    k.get()->*edge = false;
    post(k->m, [k, act] {
        if (!k->closed()) act(k);
    });
}

}  // namespace

void dispatch_events(const epoll_event* evs, int n) {
    for (int i = 0; i < n; i++) {
        Conn* raw = static_cast<Conn*>(evs[i].data.ptr);
        // No connection: the hand-over's eventfd. Closed: earlier in this
        // batch (its memory lives until the turn ends).
        if (!raw || raw->closed()) continue;
        ConnPtr k = raw->self;
        const uint32_t e = evs[i].events;
        if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) k->hup_seen = true;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            if (k->read_armed) {
                k->read_armed = false;
                on_readable(k);
            } else {
                k->read_edge = true;
            }
        }
        if (k->closed()) continue;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
            if (k->write_armed) {
                k->write_armed = false;
                on_writable(k);
            } else {
                k->write_edge = true;
            }
        }
    }
}

void defer(const ConnPtr& k, uint64_t resume_at) {
    k->resume_at = resume_at;
    if (!resume_at) k->m->busy = true;
    if (k->deferred) return;
    k->deferred = true;
    k->m->deferred.push_back(k);
}

void arm_read(const ConnPtr& k) {
    if (k->closed() || k->read_armed || k->deferred || k->fd < 0) return;
    if (output_full(k.get())) {
        k->input_paused = true;  // flush() resumes it once the output drained
        return;
    }
    arm(k, &Conn::read_armed, &Conn::read_edge, on_readable);
}

void arm_write(const ConnPtr& k) {
    if (k->closed() || k->write_armed || k->fd < 0) return;
    arm(k, &Conn::write_armed, &Conn::write_edge, on_writable);
}

// Reads and accepts that were left for this turn (or are due now).
void run_deferred(Mgr* m, uint64_t now) {
    if (m->deferred.empty()) return;
    std::vector<ConnPtr> due;
    size_t keep = 0;
    for (auto& k : m->deferred) {
        if (k->closed()) {
            k->deferred = false;
            continue;
        }
        if (k->resume_at > now) {
            m->deferred[keep++] = k;
            continue;
        }
        k->deferred = false;
        due.push_back(k);
    }
    m->deferred.resize(keep);
    for (auto& k : due)
        if (!k->closed()) on_readable(k);
}

// Protocol input that the per-turn budget left in the receive buffers.
void run_deferred_input(Mgr* m) {
    m->snapshot.clear();
    for (mg_connection* c = m->pub->conns; c; c = c->next)
        if (K(c)->ps.input_deferred) m->snapshot.push_back(K(c)->self);
    for (auto& k : m->snapshot) resume_input(k.get());
    m->snapshot.clear();
}

}  // namespace lh_net
