// The event manager's core: connections, listeners, timers and the poll
// loop, on Boost.Asio. Sockets are non-blocking POSIX sockets, registered
// once, edge-triggered, with the manager's own epoll set, which Asio waits
// on as one descriptor (one re-arm per batch of events, not one
// epoll_ctl per read); Asio resolves host names and carries hand-overs
// from other threads (post). Reads and writes go
// straight between the socket and the connection's buffers (through the
// connection's Transport: plain or TLS), so what a handler sees in
// c->recv / c->send is exactly what is pending. What a peer may cost per
// turn and in memory is bounded by the limits in net_limits.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net_internal.h"
#include "net_limits.h"

namespace asio = boost::asio;
using boost::system::error_code;
using namespace lh_net;

struct mg_timer {
    uint64_t period = 0;
    uint64_t due = 0;
    unsigned flags = 0;
    mg_timer_fn fn = nullptr;
    void* arg = nullptr;
    bool removed = false;
    mg_timer* next = nullptr;
};

namespace {

int g_log_level = 0;

void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void diag(const char* fmt, ...) {
    if (g_log_level <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "mg: ");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

enum class Kind { Stream, TcpListener, Udp, UdpListener, Pipe };

// Where a connection is in its life. Listeners, UDP sockets, pipes and
// accepted connections start Open; outgoing ones go through the first
// three. The public flags is_resolving / is_connecting mirror it.
enum class Phase : uint8_t {
    Resolving,     // outgoing: waiting for the host name
    Connecting,    // outgoing: TCP connect under way
    TlsHandshake,  // outgoing: TCP up, TLS handshake under way
    Open,          // bytes flow (a draining connection is still Open: is_draining says it)
    Lingering,     // an HTTP error answer is written and our side shut: the peer's
                   // bytes are dropped until it closes or kLingerMs pass
    Closed,        // MG_EV_CLOSE has run; memory lives until the turn ends
};

struct Mgr;

struct Conn {
    mg_connection c{};
    Mgr* m = nullptr;
    Kind kind = Kind::Stream;
    Phase phase = Phase::Open;
    std::shared_ptr<Conn> self;     // the manager's reference while open
    int fd = -1;                    // in the manager's epoll set while open
    std::unique_ptr<Transport> io;  // streams, once connected
    bool read_armed = false;        // on_readable at the next read edge
    bool write_armed = false;       // on_writable at the next write edge
    bool read_edge = false;         // an edge came while not armed: arming acts at once
    bool write_edge = false;
    bool hup_seen = false;  // the peer's end (or an error) was signalled: read to the end
    bool http_listener = false;
    bool peer_eof = false;      // the peer has ended its sending side
    bool input_paused = false;  // not read while its output is over kOutputPauseBytes
    bool deferred = false;      // in Mgr::deferred: read (or accept) again at resume_at
    uint64_t resume_at = 0;
    uint64_t read_turn = 0;  // turn of the last read: one read per turn
    uint64_t msg_turn = 0;   // turn that msgs counts for
    unsigned msgs = 0;       // messages handed on in msg_turn
    uint64_t last_io = 0;    // last byte read or written (idle time-out)
    uint64_t linger_until = 0;
    sockaddr_storage peer{};  // UDP listener: sender of the last datagram
    socklen_t peer_len = 0;
    std::string host;
    bool want_tls = false;
    std::string tls_ca, tls_name;
    bool tls_has_ca = false, tls_has_name = false;
    ProtoState ps;

    bool closed() const { return phase == Phase::Closed; }
    bool is_accepted_http() const { return c.is_accepted && c.is_http && !c.is_websocket; }

    ~Conn() {
        mg_iobuf_free(&c.recv);
        mg_iobuf_free(&c.send);
    }
};

void set_phase(Conn* k, Phase p) {
    k->phase = p;
    k->c.is_resolving = p == Phase::Resolving;
    k->c.is_connecting = p == Phase::Connecting || p == Phase::TlsHandshake;
}

struct Mgr {
    mg_mgr* pub;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::ip::tcp::resolver resolver{io};
    mg_connection* tail = nullptr;
    mg_timer* timer_tail = nullptr;
    std::vector<std::shared_ptr<Conn>> graveyard;
    std::vector<std::shared_ptr<Conn>> snapshot;
    std::vector<std::shared_ptr<Conn>> deferred;  // reads and accepts left for a later turn
    int ep = -1;                                  // epoll set of every socket
    std::unique_ptr<asio::posix::stream_descriptor> ep_sd;
    bool ep_armed = false;
    unsigned long next_id = 1;
    uint64_t turn = 1;
    size_t accepted = 0;  // accepted connections now open
    size_t max_accepted = kMaxAccepted;
    size_t buffered = 0;  // bytes held by all connections' buffers (capacity)
    bool busy = false;    // work is pending: the next poll does not wait
    explicit Mgr(mg_mgr* p) : pub(p) {}
};

Conn* K(const mg_connection* c) { return static_cast<Conn*>(c->priv); }
Mgr* M(const mg_mgr* m) { return m ? static_cast<Mgr*>(m->priv) : nullptr; }

void set_addr(mg_addr* a, const sockaddr* sa) {
    *a = mg_addr{};
    if (sa->sa_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(sa);
        memcpy(a->ip, &s->sin_addr, 4);
        a->port = s->sin_port;
    } else if (sa->sa_family == AF_INET6) {
        auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
        memcpy(a->ip, &s->sin6_addr, 16);
        a->port = s->sin6_port;
        a->is_ip6 = true;
    }
}

void set_local(Conn* k) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(k->fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
        set_addr(&k->c.loc, reinterpret_cast<sockaddr*>(&ss));
}

std::shared_ptr<Conn> new_conn(Mgr* m, Kind kind, mg_event_handler_t fn, void* fn_data) {
    auto k = std::make_shared<Conn>();
    k->self = k;
    k->m = m;
    k->kind = kind;
    k->c.mgr = m->pub;
    k->c.id = m->next_id++;
    k->c.fn = fn;
    k->c.fn_data = fn_data;
    k->c.priv = k.get();
    k->c.is_udp = kind == Kind::Udp || kind == Kind::UdpListener;
    k->last_io = mg_millis();
    return k;
}

void append(Mgr* m, Conn* k) {
    k->c.next = nullptr;
    if (m->tail)
        m->tail->next = &k->c;
    else
        m->pub->conns = &k->c;
    m->tail = &k->c;
}

void unlink(Mgr* m, mg_connection* c) {
    mg_connection* prev = nullptr;
    for (mg_connection* p = m->pub->conns; p; prev = p, p = p->next) {
        if (p != c) continue;
        if (prev)
            prev->next = c->next;
        else
            m->pub->conns = c->next;
        if (m->tail == c) m->tail = prev;
        return;  // c->next stays as it was, so a walk that closed c can go on
    }
}

bool attach_fd(Conn* k, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = k;
    if (epoll_ctl(k->m->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    k->fd = fd;
    return true;
}

void on_readable(const std::shared_ptr<Conn>& k);
void on_writable(const std::shared_ptr<Conn>& k);
void flush(const std::shared_ptr<Conn>& k);

// Runs the readiness events of the epoll set, then waits for the next.
void arm_events(Mgr* m);
void dispatch_events(Mgr* m) {
    epoll_event evs[128];
    int n = epoll_wait(m->ep, evs, 128, 0);
    for (int i = 0; i < n; i++) {
        Conn* raw = static_cast<Conn*>(evs[i].data.ptr);
        if (raw->closed()) continue;  // closed earlier in this batch (memory lives until the turn ends)
        std::shared_ptr<Conn> k = raw->self;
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
    arm_events(m);
}

void arm_events(Mgr* m) {
    if (m->ep_armed || !m->ep_sd) return;
    m->ep_armed = true;
    m->ep_sd->async_wait(asio::posix::stream_descriptor::wait_read, [m](const error_code& ec) {
        m->ep_armed = false;
        if (ec == asio::error::operation_aborted) return;
        dispatch_events(m);
    });
}

// Reads (or accepts) again at resume_at; 0: in the next turn.
void defer(const std::shared_ptr<Conn>& k, uint64_t resume_at) {
    k->resume_at = resume_at;
    if (!resume_at) k->m->busy = true;
    if (k->deferred) return;
    k->deferred = true;
    k->m->deferred.push_back(k);
}

// An open stream whose unsent output is over the bound is not read.
bool output_full(const Conn* k) {
    // (Plain sockets only: a TLS write may need a read first.)
    return k->kind == Kind::Stream && k->phase == Phase::Open && k->io && !k->io->is_tls() &&
           k->c.send.len >= kOutputPauseBytes;
}

// Waits for the next edge (armed), or, when one came while none was
// armed, acts on it later in this turn: no edge is lost.
void arm(const std::shared_ptr<Conn>& k, bool Conn::*armed, bool Conn::*edge,
         void (*act)(const std::shared_ptr<Conn>&)) {
    if (!(k.get()->*edge)) {
        k.get()->*armed = true;
        return;
    }
    k.get()->*edge = false;
    asio::post(k->m->io, [k, act] {
        if (!k->closed()) act(k);
    });
}

void arm_read(const std::shared_ptr<Conn>& k) {
    if (k->closed() || k->read_armed || k->deferred || k->fd < 0) return;
    if (output_full(k.get())) {
        k->input_paused = true;  // flush() resumes it once the output drained
        return;
    }
    arm(k, &Conn::read_armed, &Conn::read_edge, on_readable);
}

void arm_write(const std::shared_ptr<Conn>& k) {
    if (k->closed() || k->write_armed || k->fd < 0) return;
    arm(k, &Conn::write_armed, &Conn::write_edge, on_writable);
}

// New bytes are in c->recv: protocol layers first, then the handler.
void deliver(Conn* k, long n) {
    mg_connection* c = &k->c;
    if (k->ps.refuse_input) {
        c->recv.len = 0;
        return;
    }
    if (c->is_http && !c->is_websocket) http_on_read(c);
    if (!k->closed() && c->is_websocket) ws_on_read(c);
    if (!k->closed()) call(c, MG_EV_READ, &n);
}

// Protocol input that the per-turn budget left in c->recv.
void resume_input(Conn* k) {
    mg_connection* c = &k->c;
    k->ps.input_deferred = false;
    if (k->closed() || k->phase != Phase::Open || k->ps.refuse_input || c->is_closing) return;
    if (c->is_http && !c->is_websocket) http_on_read(c);
    if (!k->closed() && c->is_websocket) ws_on_read(c);
}

void tls_step(const std::shared_ptr<Conn>& k) {
    std::string err;
    int r = k->io->handshake(&err);
    if (r == IO_DONE) {
        set_phase(k.get(), Phase::Open);
        flush(k);
        arm_read(k);
    } else if (r == IO_WANT_READ) {
        arm_read(k);
    } else if (r == IO_WANT_WRITE) {
        arm_write(k);
    } else {
        mg_error(&k->c, "%s", err.c_str());
    }
}

void start_tls(const std::shared_ptr<Conn>& k) {
    mg_tls_opts o{k->tls_has_ca ? k->tls_ca.c_str() : nullptr, k->tls_has_name ? k->tls_name.c_str() : nullptr};
    std::string err;
    Transport* t = tls_transport(k->fd, &o, k->host, &err);
    if (!t) return mg_error(&k->c, "%s", err.c_str());
    k->io.reset(t);
    k->c.is_tls = 1;
    set_phase(k.get(), Phase::TlsHandshake);
    tls_step(k);
}

// Room for at least kRecvMinRoom more bytes in c->recv. False when the connection's
// limit is reached (*full) or the shared buffer memory is used up (*no_room).
bool grow_recv(Conn* k, bool* full, bool* no_room) {
    mg_iobuf& r = k->c.recv;
    if (r.size - r.len >= kRecvMinRoom) return true;
    if (r.len >= MG_MAX_RECV_SIZE) {
        *full = true;
        return false;
    }
    // Doubling up to 1 MiB, then 1 MiB at a time: near the shared cap a
    // large body must not reserve twice what it holds (large blocks are
    // remapped by realloc, not copied).
    size_t want = !r.size ? kRecvInitial : r.size < kRecvDoubleUpTo ? r.size * 2 : r.size + kRecvDoubleUpTo;
    if (want < r.len + kRecvMinRoom) want = r.len + kRecvMinRoom;
    if (want > MG_MAX_RECV_SIZE) want = MG_MAX_RECV_SIZE;
    size_t grow = want - r.size;
    if (k->m->buffered + grow > kMaxBufferedTotal) {
        *no_room = true;
        return false;
    }
    if (!mg_iobuf_resize(&r, want)) {
        *no_room = true;
        return false;
    }
    k->m->buffered += grow;
    return true;
}

void read_stream(const std::shared_ptr<Conn>& k) {
    mg_connection* c = &k->c;
    Mgr* m = k->m;
    if (k->phase == Phase::TlsHandshake) return tls_step(k);
    if (!k->io) return;
    if (k->read_turn == m->turn) return defer(k, 0);  // one read per connection and turn
    if (c->is_read_held) return defer(k, mg_millis() + kHeldReadRetryMs);  // its owner is not taking input now
    k->read_turn = m->turn;
    size_t total = 0;
    bool eof = false, full = false, no_room = false, budget_left = true;
    std::string err;
    for (;;) {
        if (total >= kReadPerTurn) {
            budget_left = false;
            break;
        }
        if (!grow_recv(k.get(), &full, &no_room)) break;
        size_t space = c->recv.size - c->recv.len;
        if (space > kReadPerTurn - total) space = kReadPerTurn - total;
        long n = k->io->read(c->recv.buf + c->recv.len, space, &err);
        if (n == IO_WANT_READ) break;
        if (n == IO_WANT_WRITE) {
            arm_write(k);
            break;
        }
        if (n == IO_EOF) {
            eof = true;
            break;
        }
        if (n < 0) break;  // err is set
        c->recv.len += (size_t)n;
        k->last_io = mg_millis();
        if (k->kind == Kind::Pipe) {  // one message, one event
            deliver(k.get(), n);
            if (k->closed()) return;
        }
        total += (size_t)n;
        // A short read of a plain TCP socket took all there was: no second
        // recv for its EAGAIN (more data brings a new edge). Not once the
        // peer's end was signalled: that edge does not come again.
        if (k->kind == Kind::Stream && (size_t)n < space && !k->io->is_tls() && !k->hup_seen) break;
    }
    if (total && k->kind != Kind::Pipe) deliver(k.get(), (long)total);
    if (k->closed()) return;
    if (!err.empty()) return mg_error(c, "%s", err.c_str());
    if (eof) {
        k->peer_eof = true;
        if (c->is_http) http_on_eof(c);
        // The peer is done sending but may still read: write what is
        // queued (an answer to its last request), then close.
        if (!k->closed()) {
            if (c->send.len || file_pending(c))
                c->is_draining = 1;
            else
                c->is_closing = 1;
        }
        return;
    }
    if (full && c->recv.len >= MG_MAX_RECV_SIZE && !k->ps.refuse_input)
        return mg_error(c, "receive buffer full (%zu bytes)", (size_t)MG_MAX_RECV_SIZE);
    if (no_room && !k->ps.refuse_input) {
        if (k->is_accepted_http()) {
            // A request body would take the shared buffer memory past its
            // cap. Its memory is free at once for the others.
            http_refuse(c, 503, "Service Unavailable: receive memory in use");
            if (k->closed()) return;
            m->buffered -= std::min(m->buffered, c->recv.size);
            mg_iobuf_resize(&c->recv, 0);
        } else {
            // A link or WebSocket peer waits (its TCP window closes) until
            // memory is free again.
            return defer(k, mg_millis() + kAcceptBackoffMs);
        }
    }
    if (k->io->is_tls()) flush(k);  // a write may have waited for this read
    if (!budget_left) return defer(k, 0);
    arm_read(k);
}

void read_datagrams(const std::shared_ptr<Conn>& k) {
    mg_connection* c = &k->c;
    for (int i = 0; !k->closed(); i++) {
        if (i == 64) return defer(k, 0);  // more may wait: the next turn reads on (edges do not repeat)
        if (c->recv.len + 65536 > MG_MAX_RECV_SIZE) return mg_error(c, "receive buffer full (%zu bytes)", c->recv.len);
        if (c->recv.size - c->recv.len < 65536 && !mg_iobuf_resize(&c->recv, c->recv.len + 65536))
            return mg_error(c, "out of memory");
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        ssize_t n = recvfrom(k->fd, c->recv.buf + c->recv.len, 65536, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A refused datagram (ICMP) is no reason to give up a UDP link.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
                diag("udp %lu recvfrom: %s", c->id, strerror(errno));
            break;
        }
        if (k->kind == Kind::UdpListener) {
            k->peer = ss;
            k->peer_len = sl;
            set_addr(&c->rem, reinterpret_cast<sockaddr*>(&ss));
        }
        c->recv.len += (size_t)n;
        deliver(k.get(), (long)n);
    }
    arm_read(k);
}

void accept_all(const std::shared_ptr<Conn>& l) {
    Mgr* m = l->m;
    if (l->read_turn == m->turn) return defer(l, 0);
    l->read_turn = m->turn;
    for (int i = 0; i < kAcceptsPerTurn && !l->closed(); i++) {
        if (m->accepted >= m->max_accepted) {
            diag("accept: %zu connections, the limit: waiting", m->accepted);
            return defer(l, mg_millis() + kAcceptBackoffMs);
        }
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors or memory: the pending connection keeps the
            // listener readable, so rest instead of trying again at once.
            diag("accept: %s", strerror(errno));
            return defer(l, mg_millis() + kAcceptBackoffMs);
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto k = new_conn(m, Kind::Stream, l->c.fn, l->c.fn_data);
        if (!attach_fd(k.get(), fd)) {
            close(fd);
            continue;
        }
        k->io.reset(plain_transport(fd));
        k->c.is_accepted = 1;
        k->c.is_http = l->http_listener;
        m->accepted++;
        set_local(k.get());
        set_addr(&k->c.rem, reinterpret_cast<sockaddr*>(&ss));
        append(m, k.get());
        call(&k->c, MG_EV_OPEN, nullptr);
        call(&k->c, MG_EV_ACCEPT, nullptr);
        arm_read(k);
        if (i + 1 == kAcceptsPerTurn) return defer(l, 0);
    }
    arm_read(l);
}

void on_readable(const std::shared_ptr<Conn>& k) {
    switch (k->kind) {
        case Kind::TcpListener: return accept_all(k);
        case Kind::Udp:
        case Kind::UdpListener: return read_datagrams(k);
        case Kind::Stream:
        case Kind::Pipe: return read_stream(k);
    }
}

void connect_done(const std::shared_ptr<Conn>& k) {
    mg_connection* c = &k->c;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(k->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err) return mg_error(c, "connect: %s", strerror(err));
    k->io.reset(plain_transport(k->fd));
    set_phase(k.get(), Phase::Open);
    k->last_io = mg_millis();
    set_local(k.get());
    call(c, MG_EV_CONNECT, nullptr);
    if (k->closed()) return;
    if (k->want_tls && !c->is_tls) return start_tls(k);  // unless mg_tls_init started it already
    flush(k);
    arm_read(k);
}

void on_writable(const std::shared_ptr<Conn>& k) {
    if (k->phase == Phase::Connecting) return connect_done(k);
    if (k->phase == Phase::TlsHandshake) return tls_step(k);
    flush(k);
    if (k->io && k->io->is_tls() && !k->closed()) arm_read(k);
}

void flush(const std::shared_ptr<Conn>& k) {
    mg_connection* c = &k->c;
    if (k->phase != Phase::Open || (k->kind != Kind::Stream && k->kind != Kind::Pipe) || !k->io) return;
    long total = 0;
    for (;;) {
        if (file_pending(c)) {
            file_refill(c);
            // Requests that waited behind the file are parsed now.
            if (!file_pending(c) && c->is_http && !c->is_closing && c->recv.len) http_on_read(c);
        }
        if (k->closed() || c->send.len == 0) break;
        size_t off = 0;
        bool blocked = false;
        std::string err;
        while (off < c->send.len) {
            long n = k->io->write(c->send.buf + off, c->send.len - off, &err);
            if (n == IO_WANT_WRITE || n == IO_WANT_READ) {
                blocked = true;
                if (n == IO_WANT_WRITE)
                    arm_write(k);
                else
                    arm_read(k);
                break;
            }
            if (n < 0) break;  // err is set
            off += (size_t)n;
        }
        mg_iobuf_del(&c->send, 0, off);
        total += (long)off;
        if (!err.empty()) {
            mg_error(c, "%s", err.c_str());
            break;
        }
        if (blocked || off == 0 || !file_pending(c)) break;
    }
    if (total > 0 && !k->closed()) {
        k->m->busy = true;
        k->last_io = mg_millis();
        call(c, MG_EV_WRITE, &total);
    }
    if (k->input_paused && !k->closed() && c->send.len < kOutputResumeBytes) {
        k->input_paused = false;
        defer(k, 0);  // read again next turn (TLS may hold decrypted bytes already)
    }
}

bool host_port(const char* url, std::string* host, unsigned* port, bool allow_zero) {
    mg_str h = mg_url_host(url);
    *host = std::string(h.ptr, h.len);
    const char* after = h.ptr + h.len;
    if (*after == ']') after++;
    if (*after == ':') {
        char* end = nullptr;
        unsigned long v = strtoul(after + 1, &end, 10);
        if (end == after + 1 || v > 65535) return false;
        *port = (unsigned)v;
    } else {
        *port = mg_url_port(url);
    }
    return allow_zero || *port != 0;
}

void start_connect(const std::shared_ptr<Conn>& k, const asio::ip::tcp::endpoint& ep) {
    mg_connection* c = &k->c;
    bool udp = k->kind == Kind::Udp;
    int fd = socket(ep.protocol().family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return mg_error(c, "socket: %s", strerror(errno));
    if (!attach_fd(k.get(), fd)) {
        close(fd);
        return mg_error(c, "socket: cannot register");
    }
    if (!udp) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    set_addr(&c->rem, ep.data());
    int r = ::connect(fd, ep.data(), (socklen_t)ep.size());
    if (udp) {
        if (r != 0) return mg_error(c, "connect: %s", strerror(errno));
        set_phase(k.get(), Phase::Open);
        set_local(k.get());
        call(c, MG_EV_CONNECT, nullptr);
        arm_read(k);
        return;
    }
    if (r != 0 && errno != EINPROGRESS) return mg_error(c, "connect: %s", strerror(errno));
    set_phase(k.get(), Phase::Connecting);
    if (r == 0) return connect_done(k);
    arm_write(k);
}

mg_connection* do_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data, bool http) {
    Mgr* m = M(mgr);
    if (!m || !url) return nullptr;
    bool udp = !strncmp(url, "udp://", 6);
    bool known = udp || !strncmp(url, "tcp://", 6) || !strncmp(url, "http://", 7) || !strncmp(url, "https://", 8) ||
                 !strncmp(url, "ws://", 5) || !strncmp(url, "wss://", 6);
    std::string host;
    unsigned port = 0;
    if (!known || !host_port(url, &host, &port, false) || host.empty()) return nullptr;
    auto k = new_conn(m, udp ? Kind::Udp : Kind::Stream, fn, fn_data);
    k->host = host;
    k->c.is_client = 1;
    k->c.is_http = http;
    k->ps.is_response = http;
    k->phase = Phase::Resolving;  // (the flag is set once OPEN has run)
    append(m, k.get());
    call(&k->c, MG_EV_OPEN, nullptr);
    if (k->closed()) return nullptr;
    set_phase(k.get(), Phase::Resolving);
    m->resolver.async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                              [k](const error_code& ec, asio::ip::tcp::resolver::results_type res) {
                                  if (k->closed()) return;
                                  k->c.is_resolving = 0;
                                  if (ec || res.empty())
                                      return mg_error(&k->c, "cannot resolve %s: %s", k->host.c_str(),
                                                      ec ? ec.message().c_str() : "no address");
                                  call(&k->c, MG_EV_RESOLVE, nullptr);
                                  if (k->closed()) return;
                                  // IPv4 first: the peers of this device are IPv4.
                                  auto ep = res.begin()->endpoint();
                                  for (const auto& r : res)
                                      if (r.endpoint().address().is_v4()) {
                                          ep = r.endpoint();
                                          break;
                                      }
                                  start_connect(k, ep);
                              });
    return &k->c;
}

mg_connection* do_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data, bool http) {
    Mgr* m = M(mgr);
    if (!m || !url) return nullptr;
    bool udp = false;
    if (http) {
        if (strncmp(url, "http://", 7) && strncmp(url, "ws://", 5)) return nullptr;
    } else if (!strncmp(url, "udp://", 6)) {
        udp = true;
    } else if (strncmp(url, "tcp://", 6)) {
        return nullptr;
    }
    std::string host;
    unsigned port = 0;
    if (!host_port(url, &host, &port, true)) return nullptr;
    if (host.empty()) host = "0.0.0.0";
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_storage ss{};
    socklen_t sl;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons((uint16_t)port);
        sl = sizeof *s4;
    } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons((uint16_t)port);
        sl = sizeof *s6;
    } else {
        diag("listen %s: address must be numeric", url);
        return nullptr;
    }
    int fd = socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    if (!udp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || (!udp && listen(fd, 128) != 0)) {
        diag("listen %s: %s", url, strerror(errno));
        close(fd);
        return nullptr;
    }
    auto k = new_conn(m, udp ? Kind::UdpListener : Kind::TcpListener, fn, fn_data);
    if (!attach_fd(k.get(), fd)) {
        close(fd);
        return nullptr;
    }
    k->c.is_listening = 1;
    k->http_listener = http;
    set_local(k.get());
    append(m, k.get());
    call(&k->c, MG_EV_OPEN, nullptr);
    if (k->closed()) return nullptr;
    arm_read(k);
    return &k->c;
}

void run_timers(Mgr* m, uint64_t now) {
    mg_mgr* pub = m->pub;
    for (mg_timer* t = pub->timers; t; t = t->next) {
        if (t->removed || t->due > now) continue;
        if (t->flags & MG_TIMER_REPEAT) {
            // Next tick on the original phase, skipping ticks already missed.
            uint64_t late = now - t->due;
            t->due += t->period * (late / t->period + 1);
        } else {
            t->removed = true;
        }
        t->fn(t->arg);
    }
    mg_timer* prev = nullptr;
    for (mg_timer* t = pub->timers; t;) {
        mg_timer* next = t->next;
        if (t->removed) {
            if (prev)
                prev->next = next;
            else
                pub->timers = next;
            if (m->timer_tail == t) m->timer_tail = prev;
            delete t;
        } else {
            prev = t;
        }
        t = next;
    }
}

// An empty buffer that once held an upload or a burst gives its memory back.
// So does any empty buffer of a connection that has been quiet a while
// (a keep-alive client between page loads holds no buffers).
void trim(mg_iobuf* io, bool quiet) {
    if (io->len == 0 && io->size && (quiet || io->size > (1u << 20))) mg_iobuf_resize(io, 0);
}

// Accepted HTTP connections: a request header that does not come in
// time is answered 408; a connection on which nothing moves is closed.
// (WebSocket and outgoing connections may stay quiet for ever.)
void check_timeouts(const std::shared_ptr<Conn>& k, uint64_t now) {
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

// End of a turn for one connection: write, then close what must close.
void service(const std::shared_ptr<Conn>& k, uint64_t now) {
    mg_connection* c = &k->c;
    if (c->is_closing) return mg_close_conn(c);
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

// Reads and accepts that were left for this turn (or are due now).
void run_deferred(Mgr* m, uint64_t now) {
    if (m->deferred.empty()) return;
    std::vector<std::shared_ptr<Conn>> due;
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

}  // namespace

// ---------------------------------------------------------------- glue for the protocol modules

lh_net::ProtoState::~ProtoState() {
    http_parse_free(http);
    if (file_fd >= 0) close(file_fd);
}

lh_net::ProtoState& lh_net::proto(mg_connection* c) { return K(c)->ps; }
bool lh_net::is_closed(const mg_connection* c) { return K(c)->closed(); }

void lh_net::call(mg_connection* c, int ev, void* ev_data) {
    if (K(c)->closed() || !c->fn) return;
    c->fn(c, ev, ev_data, c->fn_data);
}

bool lh_net::take_message(mg_connection* c) {
    Conn* k = K(c);
    Mgr* m = k->m;
    if (k->msg_turn != m->turn) {
        k->msg_turn = m->turn;
        k->msgs = 0;
    }
    if (k->msgs >= kMessagesPerTurn || c->send.len >= kOutputPauseBytes) {
        k->ps.input_deferred = true;
        // Over the message budget: go on next turn. Over the output bound:
        // flush() resumes reading, and so parsing, once it drained.
        if (c->send.len < kOutputPauseBytes) m->busy = true;
        return false;
    }
    k->msgs++;
    return true;
}

// ---------------------------------------------------------------- public interface

void mg_log_set(int level) { g_log_level = level; }

void mg_mgr_init(mg_mgr* mgr) {
    // A peer that resets must give an error, not kill the daemon (OpenSSL
    // writes with write(), which has no MSG_NOSIGNAL).
    signal(SIGPIPE, SIG_IGN);
    mgr->conns = nullptr;
    mgr->timers = nullptr;
    Mgr* m = new Mgr(mgr);
    m->ep = epoll_create1(EPOLL_CLOEXEC);
    if (m->ep >= 0) {
        error_code ec;
        m->ep_sd = std::make_unique<asio::posix::stream_descriptor>(m->io);
        m->ep_sd->assign(m->ep, ec);
        if (ec) m->ep_sd.reset();
    }
    arm_events(m);
    // Keep descriptors for everything that is not an accepted client.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        size_t fds = rl.rlim_cur > kReservedFds ? (size_t)(rl.rlim_cur - kReservedFds) : 1;
        if (fds < m->max_accepted) m->max_accepted = fds;
    }
    mgr->priv = m;
}

void mg_mgr_free(mg_mgr* mgr) {
    Mgr* m = M(mgr);
    if (!m) return;
    while (mgr->conns) mg_close_conn(mgr->conns);
    m->resolver.cancel();
    for (int i = 0; i < 100000 && m->io.poll_one(); i++) {}
    m->graveyard.clear();
    for (auto& k : m->deferred) k->deferred = false;
    m->deferred.clear();
    if (m->ep_sd) {
        error_code ec;
        m->ep_sd->close(ec);  // closes the epoll set too
        m->ep_sd.reset();
        for (int i = 0; i < 100 && m->io.poll_one(); i++) {}
    } else if (m->ep >= 0) {
        close(m->ep);
    }
    for (mg_timer* t = mgr->timers; t;) {
        mg_timer* next = t->next;
        delete t;
        t = next;
    }
    mgr->timers = nullptr;
    mgr->priv = nullptr;
    delete m;
}

void mg_mgr_poll(mg_mgr* mgr, int ms) {
    Mgr* m = M(mgr);
    if (!m) return;
    m->turn++;
    uint64_t now = mg_millis();
    int64_t wait = ms < 0 ? 0 : ms;
    if (m->busy) wait = 0;
    m->busy = false;
    for (mg_timer* t = mgr->timers; t && wait > 0; t = t->next) {
        if (t->removed) continue;
        int64_t d = t->due > now ? (int64_t)(t->due - now) : 0;
        if (d < wait) wait = d;
    }
    for (auto& k : m->deferred) {
        int64_t d = k->resume_at > now ? (int64_t)(k->resume_at - now) : 0;
        if (d < wait) wait = d;
    }
    if (wait > 0)
        m->io.run_one_for(std::chrono::milliseconds(wait));
    else
        m->io.poll_one();
    for (int i = 0; i < 4096 && m->io.poll_one(); i++) {}
    now = mg_millis();
    run_deferred(m, now);
    run_deferred_input(m);

    now = mg_millis();
    run_timers(m, now);

    m->snapshot.clear();
    for (mg_connection* c = mgr->conns; c; c = c->next) m->snapshot.push_back(K(c)->self);
    for (auto& k : m->snapshot) call(&k->c, MG_EV_POLL, &now);
    for (auto& k : m->snapshot)
        if (!k->closed()) service(k, now);
    m->snapshot.clear();
    enforce_memory_cap(m);
    m->graveyard.clear();
}

mg_connection* mg_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_connect(mgr, url, fn, fn_data, false);
}

mg_connection* mg_http_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_connect(mgr, url, fn, fn_data, true);
}

mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_listen(mgr, url, fn, fn_data, false);
}

mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_listen(mgr, url, fn, fn_data, true);
}

bool mg_send(mg_connection* c, const void* buf, size_t len) {
    if (!c) return false;
    Conn* k = K(c);
    if (k->closed() || c->is_closing) return false;
    if (c->is_listening && k->kind != Kind::UdpListener) return false;
    if (k->kind == Kind::Udp || k->kind == Kind::UdpListener) {
        if (k->phase != Phase::Open || k->fd < 0) return false;
        if (k->kind == Kind::UdpListener && k->peer_len == 0) return false;  // nobody to answer yet
        ssize_t n = k->kind == Kind::UdpListener
                        ? sendto(k->fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&k->peer), k->peer_len)
                        : ::send(k->fd, buf, len, MSG_NOSIGNAL);
        return n == (ssize_t)len;
    }
    if (len == 0) return true;
    return mg_iobuf_add(&c->send, c->send.len, buf, len) != 0;
}

bool mg_send_to(mg_connection* c, const mg_addr* to, const void* buf, size_t len) {
    if (!c || !to) return false;
    Conn* k = K(c);
    if (k->closed() || c->is_closing || k->kind != Kind::UdpListener || k->fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t sl;
    if (to->is_ip6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = to->port;
        memcpy(&s->sin6_addr, to->ip, 16);
        sl = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = to->port;
        memcpy(&s->sin_addr, to->ip, 4);
        sl = sizeof *s;
    }
    ssize_t n = sendto(k->fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
    return n == (ssize_t)len;
}

size_t mg_vprintf(mg_connection* c, const char* fmt, va_list ap) {
    if (!c || K(c)->closed() || c->is_closing) return 0;
    if (!c->is_udp) return iobuf_vprintf(&c->send, fmt, ap);
    mg_iobuf tmp{};
    size_t n = iobuf_vprintf(&tmp, fmt, ap);
    bool ok = mg_send(c, tmp.buf, n);
    mg_iobuf_free(&tmp);
    return ok ? n : 0;
}

size_t mg_printf(mg_connection* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = mg_vprintf(c, fmt, ap);
    va_end(ap);
    return n;
}

void mg_close_conn(mg_connection* c) {
    if (!c) return;
    Conn* k = K(c);
    if (k->closed()) return;
    std::shared_ptr<Conn> keep = k->self;
    Mgr* m = k->m;
    c->is_closing = 1;
    set_phase(k, Phase::Closed);  // from here on nothing but this close event reaches the handler
    file_close(c);
    if (c->fn) c->fn(c, MG_EV_CLOSE, nullptr, c->fn_data);
    unlink(m, c);
    if (k->fd >= 0) close(k->fd);  // (leaves the epoll set with it)
    k->fd = -1;
    k->io.reset();
    if (c->is_accepted) m->accepted--;
    m->graveyard.push_back(std::move(k->self));
}

void mg_error(mg_connection* c, const char* fmt, ...) {
    if (!c || K(c)->closed()) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    diag("%lu error: %s", c->id, buf);
    c->is_closing = 1;
    call(c, MG_EV_ERROR, buf);
}

void mg_tls_init(mg_connection* c, const mg_tls_opts* opts) {
    if (!c) return;
    Conn* k = K(c);
    if (k->closed() || k->want_tls) return;
    if (!c->is_client || c->is_udp) return mg_error(c, "TLS is for outgoing TCP connections only");
    k->want_tls = true;
    k->tls_has_ca = opts && opts->ca;
    if (k->tls_has_ca) k->tls_ca = opts->ca;
    k->tls_has_name = opts && opts->srvname;
    if (k->tls_has_name) k->tls_name = opts->srvname;
    if (k->phase == Phase::Open) start_tls(k->self);
}

mg_timer* mg_timer_add(mg_mgr* mgr, uint64_t period_ms, unsigned flags, mg_timer_fn fn, void* arg) {
    Mgr* m = M(mgr);
    if (!m || !fn) return nullptr;
    auto* t = new (std::nothrow) mg_timer;
    if (!t) return nullptr;
    t->period = period_ms ? period_ms : 1;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    uint64_t now = mg_millis();
    t->due = (flags & MG_TIMER_RUN_NOW) ? now : now + t->period;
    if (m->timer_tail)
        m->timer_tail->next = t;
    else
        mgr->timers = t;
    m->timer_tail = t;
    return t;
}

void mg_timer_free(mg_mgr* mgr, mg_timer* t) {
    if (!mgr || !t) return;
    for (mg_timer* p = mgr->timers; p; p = p->next)
        if (p == t) p->removed = true;
}

bool mg_wakeup(mg_mgr* mgr, unsigned long conn_id, const void* buf, size_t len) {
    Mgr* m = M(mgr);
    if (!m) return false;
    std::string data(static_cast<const char*>(buf), buf ? len : 0);
    asio::post(m->io, [m, conn_id, data = std::move(data)]() {
        for (mg_connection* c = m->pub->conns; c; c = c->next) {
            if (c->id != conn_id) continue;
            mg_str s{data.data(), data.size()};
            call(c, MG_EV_WAKEUP, &s);
            return;
        }
    });
    return true;
}

int mg_mkpipe(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
    Mgr* m = M(mgr);
    if (!m) return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto k = new_conn(m, Kind::Pipe, fn, fn_data);
    if (!attach_fd(k.get(), sv[0])) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    k->io.reset(plain_transport(sv[0]));
    append(m, k.get());
    call(&k->c, MG_EV_OPEN, nullptr);
    if (k->closed()) {
        close(sv[1]);
        return -1;
    }
    arm_read(k);
    return sv[1];
}
