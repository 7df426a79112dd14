// The account client's timer on the real event manager against a plain
// socket on an ephemeral loopback port (the service's is 8082):
// the states it walks, no request without a position, and a connect type
// that no longer allows the client dropping the exchange where it stands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "links/cors_client.h"
#include "loopback_peer.h"
#include "state/state.h"
#include "sys_seam.h"

namespace {

class CorsTimer : public LoopbackPeerTest {
protected:
    char host_file[64] = "/tmp/cors_host_XXXXXX";

    void SetUp() override {
        state_reset_for_tests();
        cors_client_reset_for_tests();
        const uint16_t port = listen_ephemeral();
        ASSERT_NE(port, 0) << "no loopback listener: " << std::strerror(errno);
        cors_client_use_port_for_tests(port);
        int fd = mkstemp(host_file);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "127.0.0.1\n", 10), 10);
        close(fd);
        sys::set_path(sys::Path::cors_service, host_file);
        mg_mgr_init(&mgr);
        SysInfoConfig& cfg = SysInfoConfig_current;
        cfg.WorkMode = 1;
        cfg.DataLink = 16;
        cfg.ConnectType = 1;
        cfg.InitFlag = 0x40;
    }
    void TearDown() override {
        close_sockets();
        if (mgr.priv) mg_mgr_free(&mgr);
        sys::set_path(sys::Path::cors_service, nullptr);
        unlink(host_file);
        cors_client_reset_for_tests();
        cors_client_use_port_for_tests(0);
        state_reset_for_tests();
    }
    // One timer tick; the account state after it.
    int tick() {
        timer_ProcessCORS(&mgr);
        polls();
        return NET_run_info.account.state;
    }
    bool connection_waiting() {
        pollfd p{srv, POLLIN, 0};
        polls();
        return ::poll(&p, 1, 50) == 1;
    }
};

TEST_F(CorsTimer, StatesUpToTheRequestAndOnlyWithAPosition) {
    std::vector<int> states;
    for (int i = 0; i < 5; ++i) states.push_back(tick());
    EXPECT_EQ(states, (std::vector<int>{1, 2, 4, 4, 4}));  // no position: stays at 4
    EXPECT_FALSE(connection_waiting());

    NMEADATA.latitude = 31.2304;
    NMEADATA.longitude = 121.4737;
    EXPECT_EQ(tick(), 5);
    EXPECT_FALSE(connection_waiting());  // the exchange opens at the next tick
    EXPECT_EQ(tick(), 5);
    ASSERT_TRUE(accept_peer());
    std::string req = read_request();
    poll_until([&] {
        req += from_link();
        return req.find("AccountInfo={}") != std::string::npos;
    });
    EXPECT_EQ(req.rfind("POST /Service/AccountAssignment HTTP/1.0\r\nHost: 127.0.0.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Process=AccountRequest&TerminalLat=31.23040000000&TerminalLon=121.47370000000"),
              std::string::npos)
        << req;

    // RADIDU: the open exchange is dropped, the state stays, nothing opens.
    SysInfoConfig_current.ConnectType = 2;
    EXPECT_EQ(tick(), 5);
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(), 5);
    EXPECT_FALSE(connection_waiting());
}

TEST_F(CorsTimer, LocalStaysAtTwo) {
    SysInfoConfig_current.ConnectType = 0;
    NMEADATA.latitude = 31.2304;
    NMEADATA.longitude = 121.4737;
    // GetNtripConnect allows LOCAL, so the timer runs, but waits at 2.
    std::vector<int> states;
    for (int i = 0; i < 5; ++i) states.push_back(tick());
    EXPECT_EQ(states, (std::vector<int>{1, 2, 2, 2, 2}));
    EXPECT_FALSE(connection_waiting());
}

}  // namespace
