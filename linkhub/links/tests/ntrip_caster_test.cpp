// The local caster upload on the real event manager against a plain socket
// on an ephemeral loopback port (the module's caster listens on 8000; the
// upload is pointed here instead), with the seam's fake monotonic clock for
// the 10 s login rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "links/ntrip_caster.h"
#include "loopback_peer.h"
#include "net/mg.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

const std::string kAgent = "Source-Agent: NTRIP NV_Q52XX-V1_0_0-260129.SN1\r\n\r\n";

class CasterUpload : public LoopbackPeerTest {
protected:
    sys::RecordingSystem fake;
    sys::ScopedSystem scoped{fake};

    std::string url;
    uint16_t port = 0;

    void SetUp() override {
        state_reset_for_tests();
        ntrip_caster_reset_for_tests();
        port = listen_ephemeral();
        ASSERT_NE(port, 0) << "no loopback listener: " << std::strerror(errno);
        url = "tcp://127.0.0.1:" + std::to_string(port);
        ntrip_caster_use_url_for_tests(url.c_str());
        mg_mgr_init(&mgr);
        SysInfoConfig& cfg = SysInfoConfig_current;
        cfg.WorkMode = 2;
        cfg.CasterEnable = 1;
        std::strcpy(cfg.CasterMountPoint, "MP1");
        std::strcpy(cfg.SERIAL, "SN1");
    }
    void TearDown() override {
        close_sockets();
        if (mgr.priv) mg_mgr_free(&mgr);
        ntrip_caster_reset_for_tests();
        ntrip_caster_use_url_for_tests(nullptr);
        state_reset_for_tests();
    }

    void tick() {
        fake.advance_ms(1000);
        timer_Ntrip_Caster(&mgr);
        polls();
    }
    uint8_t alarm() { return LTEInfo.link_alarm_mask.load() & 0x40; }
    // Puts bytes into the correction ring as the command layer does.
    void board_corrections(const std::string& s) {
        for (char ch : s) {
            EMMCParser.d[EMMCParser.d_pos] = static_cast<uint8_t>(ch);
            EMMCParser.d_pos = (EMMCParser.d_pos + 1) % kEmmcRingSize;
        }
    }
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

TEST_F(CasterUpload, LoginSplitReplyThenCorrectionsAcrossTheRingEnd) {
    timer_Ntrip_Caster(&mgr);
    EXPECT_EQ(alarm(), 0x40);  // wanted, not yet connected
    ASSERT_TRUE(accept_peer());
    EXPECT_EQ(read_request(), "SOURCE okapi /MP1\r\n" + kAgent);
    EXPECT_EQ(alarm(), 0);
    // The reply in two segments is still recognised.
    to_link("ICY 200 O");
    polls();
    to_link("K\r\n");
    ASSERT_TRUE(poll_until([] { return NET_run_info_caster.client_state.load() == kCasterUploading; }));
    EXPECT_EQ(NET_run_info_caster.auth_state.load(), 2);
    // Every byte in order, the second batch across the ring's end; the
    // NTRIP client's own cursor (NET_run_info) is not touched.
    std::string sent, got;
    for (const std::string& batch : {pattern(20000, 1), pattern(3000, 7)}) {
        board_corrections(batch);
        sent += batch;
        ASSERT_TRUE(poll_until([&] {
            got += from_link();
            return got.size() >= sent.size();
        }));
    }
    EXPECT_EQ(got, sent);
    // No silence rule while uploading.
    for (int i = 0; i < 15; ++i) tick();
    EXPECT_FALSE(peer_closed());
}

TEST_F(CasterUpload, NoReplyForTenSecondsStartsOver) {
    struct Case {
        const char* reply;  // "" for none
        bool starts_over;
    } cases[] = {{"", true}, {"ERROR - Bad Password\r\n", true}, {"xxOKxx", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reply);
        timer_Ntrip_Caster(&mgr);
        ASSERT_TRUE(accept_peer());
        read_request();
        if (*k.reply) to_link(k.reply);
        for (int i = 0; i < 10; ++i) tick();
        EXPECT_FALSE(peer_closed());
        tick();
        tick();
        if (!k.starts_over) {
            EXPECT_EQ(NET_run_info_caster.client_state.load(), kCasterUploading);
            EXPECT_FALSE(peer_closed());
            close(peer);
            peer = -1;
            ASSERT_TRUE(poll_until([] { return NET_run_info_caster.client_state.load() == kCasterStart; }));
            continue;
        }
        ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
        // The next connection logs in again.
        tick();
        ASSERT_TRUE(accept_peer());
        EXPECT_EQ(read_request(), "SOURCE okapi /MP1\r\n" + kAgent);
        close(peer);
        peer = -1;
        ASSERT_TRUE(poll_until([] { return NET_run_info_caster.client_state.load() == kCasterStart; }));
    }
}

TEST_F(CasterUpload, MountpointChangeReconnectsWorkModeRoverStops) {
    timer_Ntrip_Caster(&mgr);
    ASSERT_TRUE(accept_peer());
    read_request();
    to_link("ICY 200 OK\r\n");
    ASSERT_TRUE(poll_until([] { return NET_run_info_caster.client_state.load() == kCasterUploading; }));
    std::strcpy(SysInfoConfig_current.CasterMountPoint, "MP2");
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    tick();
    ASSERT_TRUE(accept_peer());
    EXPECT_EQ(read_request(), "SOURCE okapi /MP2\r\n" + kAgent);
    to_link("ICY 200 OK\r\n");
    ASSERT_TRUE(poll_until([] { return NET_run_info_caster.client_state.load() == kCasterUploading; }));

    SysInfoConfig_current.WorkMode = 1;
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    polls();
    EXPECT_EQ(alarm(), 0x40);  // the close
    tick();
    EXPECT_EQ(alarm(), 0);  // not wanted: no alarm, no new connection
    for (int i = 0; i < 3; ++i) tick();
    pollfd p{srv, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);
}

TEST_F(CasterUpload, CasterNotRunningKeepsTheAlarmAndRetries) {
    // The port stays bound but no longer listens: connections are refused,
    // and no other program on this machine can take it meanwhile.
    close(srv);
    srv = bound_loopback(port);
    ASSERT_GE(srv, 0);
    for (int i = 0; i < 3; ++i) {
        tick();
        polls(20);
        EXPECT_EQ(alarm(), 0x40);
    }
    SysInfoConfig_current.CasterEnable = 0;
    tick();
    EXPECT_EQ(alarm(), 0);
}

}  // namespace
