// The NTRIP client on the real event manager against a loopback caster
// (a plain socket), with the seam's fake clocks: the monotonic clock drives
// the GGA interval and the silence rule, the wall clock may jump.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "links/ntrip_client.h"
#include "links/rtcm_forward.h"
#include "links/sourcetable.h"
#include "loopback_peer.h"
#include "net/mg.h"
#include "rtcm_frames.h"
#include "send_capture.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

const char kGga[] = "$GNGGA,101500.00,3113.82400000,N,12128.42200000,E,4,30,0.6,12.300,M,0.000,M,1.0,0000*5A\r\n";

void put_text(char* dst, size_t size, const char* text) {
    std::memset(dst, 0, size);
    std::strncpy(dst, text, size - 1);
}
#define PUT(field, text) put_text(field, sizeof(field), text)

class NtripClient : public LoopbackPeerTest {
protected:
    sys::RecordingSystem fake;
    sys::ScopedSystem scoped{fake};
    uint16_t port = 0;

    void SetUp() override {
        state_reset_for_tests();
        ntrip_client_reset_for_tests();
        rtcm_reset_for_tests();
        sourcetable_reset_for_tests();
        cap = std::make_unique<SendCapture>();
        mg_mgr_init(&mgr);
        srv = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(srv, 4), 0);
        socklen_t len = sizeof sa;
        getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);

        SysInfoConfig& cfg = SysInfoConfig_current;
        cfg.WorkMode = 1;
        cfg.DataLink = 16;
        cfg.ConnectType = 0;
        cfg.InitFlag = 0xFF;
        cfg.UserAgentOn = 1;
        PUT(cfg.NtripHost, "127.0.0.1");
        PUT(cfg.NtripPort, std::to_string(port).c_str());
        PUT(cfg.NtripMountPoint, "MNT");
        PUT(cfg.NtripUsrPwd, "user:pass");
        PUT(cfg.NtripUsrPwd2, "user:pass");
        PUT(cfg.APP_VER, "R4.10");
        PUT(cfg.SERIAL, "SN1");
        PUT(NMEAParser.last_gga, kGga);
    }
    void TearDown() override {
        close_sockets();
        mg_mgr_free(&mgr);
        cap.reset();
        ntrip_client_reset_for_tests();
        state_reset_for_tests();
    }

    // One second on the monotonic clock and one timer tick.
    void tick() {
        fake.advance_ms(1000);
        timer_Ntrip_Client(&mgr);
        polls();
    }

    // Connects, reads the request, answers ICY 200 OK and waits for streaming.
    std::string login(const std::string& reply = "ICY 200 OK\r\n") {
        for (int i = 0; i < 3 && peer < 0; ++i) tick();
        if (peer < 0 && !accept_peer()) return "";
        std::string req = read_request();
        to_link(reply);
        poll_until([] { return NET_run_info.client_state.load() == kNtripStreaming; });
        return req;
    }

    std::unique_ptr<SendCapture> cap;
};

TEST_F(NtripClient, GgaAtOnceThenEveryFiveSecondsWhateverTheWallClockDoes) {
    std::string req = login();
    ASSERT_EQ(req.rfind("GET /MNT HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_EQ(from_link(), kGga);
    std::string ggas_at;
    for (int s = 1; s <= 12; ++s) {
        if (s == 2) fake.wall -= 86400;            // the board sets the clock back a day
        if (s == 7) fake.wall += 3 * 86400;        // and forward three
        to_link(rtcm_frame(rtcm_body(1005, 19)));  // corrections keep the link alive
        tick();
        if (from_link() == kGga) ggas_at += std::to_string(s) + " ";
    }
    EXPECT_EQ(ggas_at, "5 10 ");
}

TEST_F(NtripClient, SilenceRuleCountsOnlyMonotonicSeconds) {
    login();
    // The wall clock leaps 30 s: no reconnect.
    fake.wall += 30;
    polls(20);
    EXPECT_EQ(NET_run_info.client_state.load(), kNtripStreaming);
    EXPECT_FALSE(peer_closed());
    // Ten monotonic seconds without corrections are allowed, the eleventh is not.
    fake.advance_ms(10000);
    polls(10);
    EXPECT_EQ(NET_run_info.client_state.load(), kNtripStreaming);
    fake.advance_ms(1000);
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    EXPECT_EQ(NET_run_info.client_state.load(), kNtripStart);
    // The next tick connects again and logs in.
    tick();
    ASSERT_TRUE(accept_peer());
}

TEST_F(NtripClient, CorrectionsReachTheBoardOnceAndInOrderAcrossLogins) {
    std::string a = rtcm_frame(rtcm_body(1077, 300, 1)), b = rtcm_frame(rtcm_body(1087, 200, 2));
    std::string t = rtcm_frame(rtcm_body(1021, 40, 3));
    // Corrections in the same packet as the reply are kept.
    login("ICY 200 OK\r\n" + a);
    ASSERT_TRUE(poll_until([&] { return cap->seg.write_pos >= a.size(); }));
    to_link(t);
    polls(10);
    std::string first = cap->drain_all();
    EXPECT_EQ(first, a + t + pkrm_rtcm_sentence(1021, rtcm_body(1021, 40, 3)));
    // The caster goes away; the second login passes on only the new bytes.
    close(peer);
    peer = -1;
    ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStart; }));
    login("ICY 200 OK\r\nServer: test\r\n\r\n" + b);
    polls(10);
    EXPECT_EQ(cap->drain_all(), b);
}

TEST_F(NtripClient, ReplyWithCorrectionsThenCloseStillReachTheBoard) {
    for (int i = 0; i < 3 && peer < 0; ++i) tick();
    ASSERT_TRUE(accept_peer());
    ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripAwaitReply; }));
    from_link();
    std::string a = rtcm_frame(rtcm_body(1077, 300, 5));
    to_link("ICY 200 OK\r\n" + a);
    close(peer);
    peer = -1;
    ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStart; }));
    EXPECT_EQ(cap->drain_all(), a);
}

TEST_F(NtripClient, CorrectionsWaitOutAVoicePromptInsteadOfBeingDropped) {
    login();
    timespec now = sys::monotonic();
    NET_run_info.voice_start_sec = static_cast<int32_t>(now.tv_sec);
    NET_run_info.voice_start_nsec = static_cast<int32_t>(now.tv_nsec);
    NET_run_info.voice_hold = 1;
    std::string a = rtcm_frame(rtcm_body(1077, 500, 4));
    to_link(a);
    polls(20);
    EXPECT_EQ(cap->drain_all(), "");
    fake.advance_ms(2100);
    polls(10);
    EXPECT_EQ(cap->drain_all(), a);
}

TEST_F(NtripClient, CorrectionRefusedByAFullQueueIsOfferedAgainNotSkipped) {
    login();
    // app has not drained the ring and the own messages' share is full.
    set_usart_send_queue_limit(0);
    std::string fill(shm::kSendCapacity - 1, 'x');
    ASSERT_EQ(send_usart_data(fill.data(), static_cast<int>(fill.size())), 1);
    std::string a = rtcm_frame(rtcm_body(1021, 40, 5)), b = rtcm_frame(rtcm_body(1077, 300, 6));
    to_link(a);
    polls(20);
    EXPECT_EQ(cap->drain(), fill);  // app drains: the next poll offers the refused piece again
    to_link(b);
    std::string got;
    ASSERT_TRUE(poll_until([&] {
        got += cap->drain();
        return got.size() >= a.size() + b.size() + pkrm_rtcm_sentence(1021, rtcm_body(1021, 40, 5)).size();
    }));
    // Both wait in the caster ring and go on as one piece, then the sentence.
    EXPECT_EQ(got, a + b + pkrm_rtcm_sentence(1021, rtcm_body(1021, 40, 5)));
}

TEST_F(NtripClient, BurstTenTimesTheRingArrivesWhole) {
    login();
    std::string burst;
    for (unsigned i = 0; burst.size() < 10 * kNtripRingSize; ++i) burst += rtcm_frame(rtcm_body(1077, 900, i));
    to_link(burst);
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            got += cap->drain_all();
            return got.size() >= burst.size();
        },
        10000));
    EXPECT_TRUE(got == burst);
}

TEST_F(NtripClient, DisabledClientClosesAtOnceAndClearsItsAlarm) {
    login();
    SysInfoConfig_current.DataLink = 8;  // RADIO
    tick();
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    EXPECT_EQ(NET_run_info.client_state.load(), kNtripStart);
    tick();  // the close sets the alarm bit; the disabled client's tick clears it
    EXPECT_EQ(LTEInfo.link_alarm_mask.load() & (1u << kAlarmBitNtripClient), 0);
    // Enabled again: a fresh login, never straight to streaming.
    SysInfoConfig_current.DataLink = 16;
    tick();
    ASSERT_TRUE(accept_peer());
    polls(10);
    EXPECT_EQ(NET_run_info.client_state.load(), kNtripAwaitReply);
}

struct RequestCase {
    const char* name;
    uint8_t work_mode;
    const char* usr_pwd;   // NtripUsrPwd (BASE: SOURCE password)
    const char* host_cfg;  // configured host; the run-time host stays "127.0.0.1"
    const char* expect;    // "" : nothing may be sent (returns 0)
};

TEST_F(NtripClient, RequestTexts) {
    const RequestCase cases[] = {
        {"base user:pass", 2, "user:secret", "127.0.0.1",
         "SOURCE secret MNT\r\nSource-Agent: NTRIP NV_Q52XX-V1_0_0-260129.SN1\r\n\r\n"},
        {"base without colon", 2, "xsecret", "127.0.0.1",
         "SOURCE secret MNT\r\nSource-Agent: NTRIP NV_Q52XX-V1_0_0-260129.SN1\r\n\r\n"},
        {"rover, configured caster changed", 1, "user:pass", "10.0.0.9", ""},
        {"static: no client", 4, "user:pass", "127.0.0.1", ""},
    };
    for (const RequestCase& c : cases) {
        SysInfoConfig_current.WorkMode = c.work_mode;
        PUT(SysInfoConfig_current.NtripUsrPwd, c.usr_pwd);
        PUT(NET_run_info.target.host, "127.0.0.1");
        PUT(NET_run_info.target.port, std::to_string(port).c_str());
        PUT(SysInfoConfig_current.NtripHost, c.host_cfg);
        char buf[kNtripRequestSize];
        int ok = send_ntrip(buf);
        EXPECT_EQ(ok, c.expect[0] ? 1 : 0) << c.name;
        if (ok) {
            EXPECT_STREQ(buf, c.expect) << c.name;
        }
    }
}

TEST_F(NtripClient, CloudWaitsForTheAccountAndUsesIt) {
    SysInfoConfig_current.ConnectType = 1;
    PUT(SysInfoConfig_current.NtripHost, "10.0.0.9");  // not used under CLOUD
    for (int i = 0; i < 4; ++i) tick();
    pollfd p{srv, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);  // no account yet: no connection
    CorsAccount& a = NET_run_info.account;
    PUT(a.ip, "127.0.0.1");
    PUT(a.port, std::to_string(port).c_str());
    PUT(a.access_point, "ACC");
    PUT(a.user, "acc:pw");
    PUT(a.credential, "acc:pw");
    a.ready = 1;
    std::string req = login();
    EXPECT_EQ(req.rfind("GET /ACC HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Basic YWNjOnB3\r\n"), std::string::npos) << req;
}

TEST_F(NtripClient, PortTextIsReadUpToItsFirstNonDigit) {
    PUT(SysInfoConfig_current.NtripPort, (std::to_string(port) + "x").c_str());
    tick();
    tick();
    tick();
    EXPECT_TRUE(accept_peer());
}

}  // namespace
