// Bytes: reads from the socket into c->recv (streams and datagrams) and
// writes from c->send, through the connection's Transport (plain or TLS).
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "mgr_core.h"
#include "net_limits.h"

namespace lh_net {

// An open stream whose unsent output is over the bound is not read.
bool output_full(const Conn* k) {
    // (Plain sockets only: a TLS write may need a read first.)
    return k->kind == Kind::Stream && k->phase == Phase::Open && k->io && !k->io->is_tls() &&
           k->c.send.len >= kOutputPauseBytes;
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

namespace {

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

}  // namespace

void read_stream(const ConnPtr& k) {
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

namespace {

// Room for one more datagram at the end of the receive buffer (false: the
// connection has its error).
bool room_for_datagram(mg_connection* c) {
    if (c->recv.len + 65536 > MG_MAX_RECV_SIZE) {
        mg_error(c, "receive buffer full (%zu bytes)", c->recv.len);
        return false;
    }
    if (c->recv.size - c->recv.len < 65536 && !mg_iobuf_resize(&c->recv, c->recv.len + 65536)) {
        mg_error(c, "out of memory");
        return false;
    }
    return true;
}

// A datagram of n bytes now at the end of the receive buffer: its sender is
// where a listener answers, and the handler gets it.
void take_datagram(const ConnPtr& k, size_t n, const sockaddr_storage& from, socklen_t from_len) {
    mg_connection* c = &k->c;
    if (k->kind == Kind::UdpListener) {
        k->peer = from;
        k->peer_len = from_len;
        set_addr(&c->rem, reinterpret_cast<const sockaddr*>(&from));
    }
    c->recv.len += n;
    deliver(k.get(), (long)n);
}

}  // namespace

void read_datagrams(const ConnPtr& k) {
    mg_connection* c = &k->c;
    // Two at a time: the first into the receive buffer, the second aside.
    // When the second stays empty the queue is empty, and no further call
    // is needed to learn it (the next datagram brings a new edge).
    std::vector<char>& spare = k->m->spare_datagram;
    if (spare.size() < 65536) spare.resize(65536);
    for (int i = 0; !k->closed();) {
        if (i >= 64) return defer(k, 0);  // more may wait: the next turn reads on (edges do not repeat)
        if (!room_for_datagram(c)) return;
        sockaddr_storage from[2]{};
        iovec iov[2] = {{c->recv.buf + c->recv.len, 65536}, {spare.data(), spare.size()}};
        mmsghdr mm[2]{};
        for (int j = 0; j < 2; j++) {
            mm[j].msg_hdr.msg_name = &from[j];
            mm[j].msg_hdr.msg_namelen = sizeof from[j];
            mm[j].msg_hdr.msg_iov = &iov[j];
            mm[j].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(k->fd, mm, 2, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A refused datagram (ICMP) is no reason to give up a UDP link,
            // nor to leave the datagrams behind it unread.
            if (errno == ECONNREFUSED) {
                i++;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) diag("udp %lu recvmmsg: %s", c->id, strerror(errno));
            break;
        }
        k->last_io = mg_millis();  // a busy socket keeps its receive buffer
        take_datagram(k, mm[0].msg_len, from[0], mm[0].msg_hdr.msg_namelen);
        if (got == 2 && !k->closed() && room_for_datagram(c)) {
            std::memcpy(c->recv.buf + c->recv.len, spare.data(), mm[1].msg_len);
            take_datagram(k, mm[1].msg_len, from[1], mm[1].msg_hdr.msg_namelen);
        }
        i += got;
        if (got < 2) break;
    }
    arm_read(k);
}

void flush(const ConnPtr& k) {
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
        k->last_io = mg_millis();
        call(c, MG_EV_WRITE, &total);
        // What the handler queued in answer, or a file's next part, goes in
        // the next turn without waiting; a socket that took all there was
        // needs no extra turn, and one that is full wakes the loop itself.
        if (!k->closed() && !k->write_armed && (c->send.len > 0 || file_pending(c))) k->m->busy = true;
    }
    if (k->input_paused && !k->closed() && c->send.len < kOutputResumeBytes) {
        k->input_paused = false;
        defer(k, 0);  // read again next turn (TLS may hold decrypted bytes already)
    }
}

}  // namespace lh_net

using namespace lh_net;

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
