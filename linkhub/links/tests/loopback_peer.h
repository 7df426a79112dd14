// A caster's side of an NTRIP link for tests on the real event manager:
// a listening socket, the accepted peer, and polls of the manager while
// waiting for it.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "net/mg.h"

class LoopbackPeerTest : public ::testing::Test {
protected:
    mg_mgr mgr{};
    int srv = -1;
    int peer = -1;

    // A socket bound to 127.0.0.1:port (0: an ephemeral one), or -1.
    static int bound_loopback(uint16_t port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return -1;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
        close(s);
        return -1;
    }
    static uint16_t port_of(int s) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
        return ntohs(sa.sin_port);
    }
    // srv listening on an ephemeral loopback port; its number.
    uint16_t listen_ephemeral() {
        srv = bound_loopback(0);
        if (srv < 0 || listen(srv, 4) != 0) return 0;
        return port_of(srv);
    }

    void close_sockets() {
        if (peer >= 0) close(peer);
        if (srv >= 0) close(srv);
        peer = srv = -1;
    }
    bool poll_until(const std::function<bool()>& cond, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            mg_mgr_poll(&mgr, 5);
        }
        return true;
    }
    void polls(int n = 5) {
        for (int i = 0; i < n; ++i) mg_mgr_poll(&mgr, 5);
    }
    bool accept_peer() {
        pollfd p{srv, POLLIN, 0};
        if (!poll_until([&] { return ::poll(&p, 1, 0) == 1; })) return false;
        if (peer >= 0) close(peer);
        peer = accept(srv, nullptr, nullptr);
        fcntl(peer, F_SETFL, O_NONBLOCK);
        return peer >= 0;
    }
    // Bytes the link sent since the last call (polls a little first).
    std::string from_link() {
        polls();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // True once the link closed; what it sent before is read and dropped.
    bool peer_closed() {
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, 0)) > 0) {}
        return n == 0;
    }
    void to_link(const std::string& s) { ASSERT_EQ(send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
    // The link's first request, up to its empty line.
    std::string read_request() {
        std::string req;
        poll_until([&] {
            req += from_link();
            return req.find("\r\n\r\n") != std::string::npos;
        });
        return req;
    }
};
