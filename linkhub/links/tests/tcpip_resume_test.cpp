// A client link slot that loses its peer goes on where it was cut off when
// it reconnects, as long as the ring still holds that; after an overrun it
// starts at the write position (never half a ring of stale bytes).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "links/link_source.h"
#include "links/tcpip_client.h"
#include "loopback_peer.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

class TcpipResume : public LoopbackPeerTest {
protected:
    sys::RecordingSystem fake;
    sys::ScopedSystem scoped{fake};

    void SetUp() override {
        state_reset_for_tests();
        tcpip_client_reset_for_tests();
        mg_mgr_init(&mgr);
        uint16_t port = 0;
        srv = listen_loopback(&port);
        ASSERT_GE(srv, 0);
        SocketConfig& s = SysInfoConfig_current.Socket[0];
        std::memcpy(s.Type_Mode, "TCP-CLIENT", 10);
        std::memcpy(s.Type_Data, "GNSS-TEXT", 9);
        std::strcpy(s.IP, "127.0.0.1");
        s.Port_Remote = port;
    }
    void TearDown() override {
        close_sockets();
        mg_mgr_free(&mgr);
        tcpip_client_reset_for_tests();
        state_reset_for_tests();
    }
    // NMEA text into the NMEA ring as the command layer writes it, with the
    // main loop's observation after each line.
    void nmea(const std::string& text) {
        for (size_t i = 0; i < text.size(); i += 80) {
            for (char ch : text.substr(i, 80)) {
                NMEAParser.nmea[NMEAParser.nmea_pos] = static_cast<uint8_t>(ch);
                NMEAParser.nmea_pos = (NMEAParser.nmea_pos + 1) % kNmeaRingSize;
            }
            link_sources_observe();
        }
    }
    std::string lines(int from, int n) {
        std::string s;
        for (int i = from; i < from + n; ++i) s += "$GPTXT," + std::to_string(100000 + i) + "*00\r\n";
        return s;
    }
    void connect_slot() {
        timer_TCPIP(0, &mgr);
        ASSERT_TRUE(accept_peer());
        ASSERT_TRUE(poll_until([] { return tcpip_client_connected(0); }));
    }
    std::string receive(size_t n) {
        std::string got;
        poll_until([&] {
            got += from_link();
            return got.size() >= n;
        });
        return got;
    }
    void drop_peer() {
        close(peer);
        peer = -1;
        ASSERT_TRUE(poll_until([] { return tcpip_client_conn(0) == nullptr; }));
    }
};

TEST_F(TcpipResume, ShortOutageLeavesNoGapAndAnOverrunStartsAtTheWritePosition) {
    nmea(lines(0, 50));  // before the first connection: not sent
    connect_slot();
    std::string a = lines(50, 10);
    nmea(a);
    EXPECT_EQ(receive(a.size()), a);
    drop_peer();
    // A short outage: what came meanwhile follows without a gap.
    std::string b = lines(60, 100);
    nmea(b);
    connect_slot();
    std::string c = lines(160, 5);
    nmea(c);
    EXPECT_EQ(receive(b.size() + c.size()), b + c);
    drop_peer();
    // An outage longer than the ring: only what comes after the reconnect.
    nmea(lines(1000, 2000));
    connect_slot();
    std::string d = lines(5000, 3);
    nmea(d);
    EXPECT_EQ(receive(d.size()), d);
}

}  // namespace
