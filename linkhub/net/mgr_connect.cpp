// Outgoing connections: URL, name resolution, TCP or UDP connect.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgr_core.h"

namespace lh_net {

void connect_done(const ConnPtr& k) {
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

namespace {

void start_connect(const ConnPtr& k, const sockaddr* sa, socklen_t sa_len) {
    mg_connection* c = &k->c;
    bool udp = k->kind == Kind::Udp;
    int fd = socket(sa->sa_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return mg_error(c, "socket: %s", strerror(errno));
    if (!attach_fd(k.get(), fd)) {
        close(fd);
        return mg_error(c, "socket: cannot register");
    }
    if (!udp) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    set_addr(&c->rem, sa);
    int r = ::connect(fd, sa, sa_len);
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

}  // namespace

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
    resolve(m, host, port, [k](bool ok, const sockaddr* sa, socklen_t len, const std::string& why) {
        if (k->closed()) return;
        k->c.is_resolving = 0;
        if (!ok) return mg_error(&k->c, "cannot resolve %s: %s", k->host.c_str(), why.c_str());
        call(&k->c, MG_EV_RESOLVE, nullptr);
        if (k->closed()) return;
        start_connect(k, sa, len);
    });
    return &k->c;
}

}  // namespace lh_net

using namespace lh_net;

mg_connection* mg_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_connect(mgr, url, fn, fn_data, false);
}

mg_connection* mg_http_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_connect(mgr, url, fn, fn_data, true);
}
