// Helpers for the event manager's loopback tests: plain blocking sockets as
// independent peers, and polling until a condition holds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "mg.h"

namespace nettest {

inline uint16_t port_of(const mg_connection* c) { return mg_ntohs(c->loc.port); }

inline bool poll_until(mg_mgr* mgr, const std::function<bool()>& cond, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        mg_mgr_poll(mgr, 10);
    }
    return true;
}

inline void set_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline int tcp_client(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    set_timeout(fd, 10000);
    return fd;
}

// A UDP socket bound to a free loopback port.
inline int udp_socket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    *port = ntohs(sa.sin_port);
    set_timeout(fd, 5000);
    return fd;
}

// A loopback port that nobody listens on.
inline uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    close(fd);
    return ntohs(sa.sin_port);
}

inline std::string read_exact(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

inline std::string ev_name(int ev) {
    switch (ev) {
        case MG_EV_ERROR: return "ERROR";
        case MG_EV_OPEN: return "OPEN";
        case MG_EV_POLL: return "POLL";
        case MG_EV_RESOLVE: return "RESOLVE";
        case MG_EV_CONNECT: return "CONNECT";
        case MG_EV_ACCEPT: return "ACCEPT";
        case MG_EV_READ: return "READ";
        case MG_EV_WRITE: return "WRITE";
        case MG_EV_CLOSE: return "CLOSE";
        case MG_EV_HTTP_MSG: return "HTTP_MSG";
        case MG_EV_WS_OPEN: return "WS_OPEN";
        case MG_EV_WS_MSG: return "WS_MSG";
        case MG_EV_WS_CTL: return "WS_CTL";
        case MG_EV_WAKEUP: return "WAKEUP";
        default: return "?";
    }
}

}  // namespace nettest
