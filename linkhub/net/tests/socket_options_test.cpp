// Outgoing TCP connections carry keepalive and a user time-out, so a peer
// that vanished is noticed within about a minute. The options are read
// back from the connection's own socket (found in /proc/self/fd by its
// local and peer addresses).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <cstring>

#include "net_limits.h"
#include "net_test_util.h"

namespace {

// The descriptor of this process whose socket has local port `local` and
// peer port `remote` on loopback; -1 when none.
int socket_with_ports(uint16_t local, uint16_t remote) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd < 0) continue;
        sockaddr_in a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
        if (ntohs(a.sin_port) == local && ntohs(b.sin_port) == remote) found = fd;
    }
    closedir(d);
    return found;
}

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    getsockopt(fd, level, name, &v, &l);
    return v;
}

TEST(OutgoingTcp, KeepaliveAndUserTimeoutSoADeadPeerIsNoticedInAMinute) {
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = nettest::loopback(0);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    socklen_t l = sizeof sa;
    getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &l);
    const uint16_t port = ntohs(sa.sin_port);

    mg_mgr mgr;
    mg_mgr_init(&mgr);
    bool connected = false;
    auto fn = [](mg_connection*, int ev, void*, void* d) {
        if (ev == MG_EV_CONNECT) *static_cast<bool*>(d) = true;
    };
    mg_connection* c = mg_connect(&mgr, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), fn, &connected);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(nettest::poll_until(&mgr, [&] { return connected; }));
    int fd = socket_with_ports(mg_ntohs(c->loc.port), port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    const int idle = int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = int_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_EQ(idle, lh_net::kKeepaliveIdleSec);
    EXPECT_LE(idle + interval * probes, 60);
    EXPECT_EQ(static_cast<unsigned>(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)), lh_net::kTcpUserTimeoutMs);
    mg_mgr_free(&mgr);
    close(srv);
}

}  // namespace
