// Connection records: creation, the list in creation order, close and
// error, and the glue the protocol modules use (net_internal.h).
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mgr_core.h"
#include "net_limits.h"

namespace lh_net {

void set_phase(Conn* k, Phase p) {
    k->phase = p;
    k->c.is_resolving = p == Phase::Resolving;
    k->c.is_connecting = p == Phase::Connecting || p == Phase::TlsHandshake;
}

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

ConnPtr new_conn(Mgr* m, Kind kind, mg_event_handler_t fn, void* fn_data) {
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

namespace {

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

}  // namespace

bool attach_fd(Conn* k, int fd) {
    epoll_event ev{};
    // A datagram socket sends at once and never waits for room: the room a
    // sent datagram leaves when it is gone would only wake the loop.
    const bool datagram = k->kind == Kind::Udp || k->kind == Kind::UdpListener;
    ev.events = datagram ? EPOLLIN | EPOLLET : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = k;
    if (epoll_ctl(k->m->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    k->fd = fd;
    return true;
}

// ---------------------------------------------------------------- glue for the protocol modules

ProtoState::~ProtoState() {
    http_parse_free(http);
    if (file_fd >= 0) close(file_fd);
}

ProtoState& proto(mg_connection* c) { return K(c)->ps; }
bool is_closed(const mg_connection* c) { return K(c)->closed(); }

void call(mg_connection* c, int ev, void* ev_data) {
    if (K(c)->closed() || !c->fn) return;
    c->fn(c, ev, ev_data, c->fn_data);
}

bool take_message(mg_connection* c) {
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

}  // namespace lh_net

using namespace lh_net;

void mg_close_conn(mg_connection* c) {
    if (!c) return;
    Conn* k = K(c);
    if (k->closed()) return;
    ConnPtr keep = k->self;
    Mgr* m = k->m;
    c->is_closing = 1;
    set_phase(k, Phase::Closed);  // from here on nothing but this close event reaches the handler
    file_close(c);
    if (c->fn) c->fn(c, MG_EV_CLOSE, nullptr, c->fn_data);
    unlink(m, c);
    if (k->fd >= 0) {
        // Out of the set first: a close alone does not take the socket out
        // while another process still holds it (a command another thread
        // is starting holds every descriptor until its exec), and its next
        // event would name this connection after its memory is gone.
        epoll_ctl(m->ep, EPOLL_CTL_DEL, k->fd, nullptr);
        close(k->fd);
    }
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
