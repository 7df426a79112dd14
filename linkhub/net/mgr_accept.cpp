// Listeners (TCP, UDP, HTTP) and the accepts of a TCP listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "mgr_core.h"
#include "net_limits.h"

namespace lh_net {

void accept_all(const ConnPtr& l) {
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

namespace {

// The address of a listener URL: "tcp://", "udp://" (numeric host), HTTP
// ("http://", "ws://"), or "unix://<path>" (a local datagram socket; a
// socket left at the path by an earlier run is replaced).
bool listen_address(const char* url, bool http, sockaddr_storage* ss, socklen_t* sl, bool* dgram) {
    *dgram = false;
    if (http) {
        if (strncmp(url, "http://", 7) && strncmp(url, "ws://", 5)) return false;
    } else if (!strncmp(url, "unix://", 7)) {
        const char* path = url + 7;
        auto* su = reinterpret_cast<sockaddr_un*>(ss);
        size_t n = strlen(path);
        if (n == 0 || n >= sizeof su->sun_path) return false;
        struct stat st {};
        if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
        su->sun_family = AF_UNIX;
        memcpy(su->sun_path, path, n + 1);
        *sl = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
        *dgram = true;
        return true;
    } else if (!strncmp(url, "udp://", 6)) {
        *dgram = true;
    } else if (strncmp(url, "tcp://", 6)) {
        return false;
    }
    std::string host;
    unsigned port = 0;
    if (!host_port(url, &host, &port, true)) return false;
    if (host.empty()) host = "0.0.0.0";
    if (host == "localhost") host = "127.0.0.1";
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons((uint16_t)port);
        *sl = sizeof *s4;
    } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons((uint16_t)port);
        *sl = sizeof *s6;
    } else {
        diag("listen %s: address must be numeric", url);
        return false;
    }
    return true;
}

}  // namespace

mg_connection* do_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data, bool http) {
    Mgr* m = M(mgr);
    if (!m || !url) return nullptr;
    sockaddr_storage ss{};
    socklen_t sl = 0;
    bool udp = false;
    if (!listen_address(url, http, &ss, &sl, &udp)) return nullptr;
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

}  // namespace lh_net

using namespace lh_net;

mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_listen(mgr, url, fn, fn_data, false);
}

mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    return do_listen(mgr, url, fn, fn_data, true);
}
