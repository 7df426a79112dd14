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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "links/heartbeat.h"
#include "links/ntrip_client.h"
#include "links/ntrip_login.h"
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
        srv = listen_loopback(&port);
        ASSERT_GE(srv, 0);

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

    // The board's corrections (the correction ring), as the command layer
    // stores them.
    static void board_corrections(const std::string& bytes) {
        for (char ch : bytes) {
            EMMCParser.d[EMMCParser.d_pos] = static_cast<uint8_t>(ch);
            EMMCParser.d_pos = (EMMCParser.d_pos + 1) % kEmmcRingSize;
        }
    }
    // Accepts the next connection and reads its request.
    std::string next_request() {
        for (int i = 0; i < 3; ++i) {
            pollfd p{srv, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) break;
            tick();
        }
        if (!accept_peer()) return "";
        return read_request();
    }
    // A whole tick-by-tick stretch of n seconds; the caster sends `each`
    // every second (empty: nothing).
    void seconds(int n, const std::string& each = "") {
        for (int i = 0; i < n; ++i) {
            if (!each.empty() && peer >= 0) to_link(each);
            tick();
        }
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

// Each new login sends the GGA at once, also when the last one went out
// a second before the caster dropped the connection.
TEST_F(NtripClient, FirstGgaOfEveryLoginGoesAtOnce) {
    login();
    EXPECT_EQ(from_link(), kGga);
    tick();
    close(peer);
    peer = -1;
    ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStart; }));
    login();
    EXPECT_EQ(from_link(), kGga);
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

// A steady stream whose TCP pieces all end inside a frame, for longer than
// a partial frame may wait: every message to the board ends on a frame
// boundary (on the fake clock, 300 ms between pieces).
TEST_F(NtripClient, SteadyStreamCutInsideFramesReachesTheBoardInWholeFrames) {
    login();
    std::string stream;
    std::vector<size_t> ends{0};
    for (unsigned i = 0; stream.size() < 12000; ++i) {
        stream += rtcm_frame(rtcm_body(1077, 200 + (i * 37) % 300, i));
        ends.push_back(stream.size());
    }
    std::string got;
    for (size_t off = 0; off < stream.size(); off += 250) {
        to_link(stream.substr(off, 250));
        fake.advance_ms(300);
        polls(4);
        got += cap->drain_all();
        ASSERT_TRUE(std::binary_search(ends.begin(), ends.end(), got.size()))
            << "a message ended inside a frame after " << got.size() << " bytes (piece at " << off << ")";
    }
    EXPECT_EQ(got, stream.substr(0, got.size()));
    EXPECT_GE(got.size(), stream.size() - 600);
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

// CLOUD (or RADIDU) when the connect type first arrives, then LOCAL: the
// configured caster is used, no account is waited for.
TEST_F(NtripClient, CloudOrRadiduAtStartThenLocalLogsIn) {
    for (uint8_t first : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(first));
        ntrip_client_reset_for_tests();
        SysInfoConfig_current.ConnectType = first;
        seconds(3);
        SysInfoConfig_current.ConnectType = 0;
        std::string req = next_request();
        EXPECT_EQ(req.rfind("GET /MNT HTTP/1.1\r\n", 0), 0u) << req;
        close(peer);
        peer = -1;
        ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStart; }));
        SysInfoConfig_current.DataLink = 8;  // the next round starts without a connection
        tick();
        SysInfoConfig_current.DataLink = 16;
    }
}

// A change of mount point, user, password, host or port ends the login
// and leads to exactly one new login with the new value.
TEST_F(NtripClient, EachSettingChangeLeadsToExactlyOneNewLogin) {
    uint16_t other_number = 0;
    int other = listen_loopback(&other_number);
    ASSERT_GE(other, 0);
    const std::string other_port = std::to_string(other_number);
    SysInfoConfig_current.WorkMode = 1;
    SysInfoConfig& cfg = SysInfoConfig_current;
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string expect;  // in the new request
    } cases[] = {
        {"mount point", [&] { PUT(cfg.NtripMountPoint, "MNT2"); }, "GET /MNT2 HTTP/1.1\r\n"},
        {"user",
         [&] {
             PUT(cfg.NtripUsrPwd, "other:pass");
             PUT(cfg.NtripUsrPwd2, "other:pass");
         },
         "Authorization: Basic b3RoZXI6cGFzcw==\r\n"},
        {"password (the credential copy only)", [&] { PUT(cfg.NtripUsrPwd2, "other:pw2"); },
         "Authorization: Basic b3RoZXI6cHcy\r\n"},
        {"host", [&] { PUT(cfg.NtripHost, "localhost"); }, "Host: localhost:"},
        {"port",
         [&] {
             PUT(cfg.NtripPort, other_port.c_str());
             std::swap(srv, other);
         },
         ":" + other_port + "\r\n"},
    };
    login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        tick();
        int logins = 0;
        std::string req;
        for (int s = 0; s < 6; ++s) {
            pollfd p{srv, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                ++logins;
                ASSERT_TRUE(accept_peer());
                req = read_request();
                to_link("ICY 200 OK\r\n");
            }
            if (peer >= 0) to_link(rtcm_frame(rtcm_body(1005, 19)));
            tick();
        }
        EXPECT_EQ(logins, 1);
        EXPECT_NE(req.find(c.expect), std::string::npos) << req;
        EXPECT_EQ(NET_run_info.client_state.load(), kNtripStreaming);
    }
    close(other);
}

// ROVER to BASE and back with the same caster, mount point and user: each
// switch ends the login and the next one is of the new kind.
TEST_F(NtripClient, WorkModeSwitchLogsInAgain) {
    login();
    SysInfoConfig_current.WorkMode = 2;
    tick();
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    std::string req = next_request();
    EXPECT_EQ(req.rfind("SOURCE pass MNT\r\n", 0), 0u) << req;
    to_link("ICY 200 OK\r\n");
    ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStreaming; }));
    SysInfoConfig_current.WorkMode = 1;
    tick();
    ASSERT_TRUE(poll_until([&] { return peer_closed(); }));
    req = next_request();
    EXPECT_EQ(req.rfind("GET /MNT HTTP/1.1\r\n", 0), 0u) << req;
}

TEST_F(NtripClient, PortTextIsReadUpToItsFirstNonDigit) {
    PUT(SysInfoConfig_current.NtripPort, (std::to_string(port) + "x").c_str());
    tick();
    tick();
    tick();
    EXPECT_TRUE(accept_peer());
}

// A source login uploads only what the board produced after it, never the
// older content of the correction ring.
TEST_F(NtripClient, BaseUploadStartsAtTheLogin) {
    SysInfoConfig_current.WorkMode = 2;
    board_corrections(std::string(12000, 'o'));
    login("ICY 200 OK\r\n");
    board_corrections("fresh");
    std::string up;
    ASSERT_TRUE(poll_until([&] {
        up += from_link();
        return up.size() >= 5;
    }));
    EXPECT_EQ(up, "fresh");
}

// A list request in the BASE work mode never turns the source login into
// a list read; the upload goes on on the same connection, and the request
// is dropped after the web API's 30 s wait.
TEST_F(NtripClient, ListRequestInBaseNeverStopsTheUpload) {
    SysInfoConfig_current.WorkMode = 2;
    NET_run_info.sourcetable_request = 1;  // asked before the first login
    std::string req = login("ICY 200 OK\r\n");
    ASSERT_EQ(req.rfind("SOURCE pass MNT\r\n", 0), 0u) << req;
    std::string frame = rtcm_frame(rtcm_body(1005, 19));
    std::string up;
    for (int s = 0; s < 40; ++s) {
        if (s == 5) NET_run_info.sourcetable_request = 1;  // and again while uploading
        board_corrections(frame);
        tick();
        up += from_link();
    }
    EXPECT_EQ(up.size(), 40 * frame.size());
    EXPECT_EQ(NET_run_info.sourcetable_request.load(), 0);
    EXPECT_EQ(NET_run_info.client_state.load(), kNtripStreaming);
    EXPECT_FALSE(peer_closed());
}

// A rover's list request is answered once, whatever the caster does with
// "GET /", and the client then logs in to its mount point again.
TEST_F(NtripClient, ListRequestIsAnsweredOnceThenBackToTheMountPoint) {
    const std::string table = "SOURCETABLE 200 OK\r\n\r\nSTR;MNT;id;RTCM 3.2;x\r\nENDSOURCETABLE\r\n";
    struct Case {
        const char* name;
        std::string answer;  // to "GET /"
        bool close;          // the caster closes after it
        int wait_s;          // seconds that pass before the next login
        const char* list;    // in the result text afterwards ("" none)
    } cases[] = {
        {"complete", table, true, 0, "MNT:RTCM 3.2"},
        {"empty", "SOURCETABLE 200 OK\r\n\r\nENDSOURCETABLE\r\n", true, 0, ""},
        {"refused", "HTTP/1.1 401 Unauthorized\r\n\r\n", true, 0, ""},
        {"cut", "SOURCETABLE 200 OK\r\n\r\nSTR;MNT;id;RT", true, 0, ""},
        {"too slow", "SOURCETABLE 200 OK\r\n\r\nSTR;MNT;id;RT", false, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        login();
        std::string frame = rtcm_frame(rtcm_body(1077, 100, 7));
        NET_run_info.sourcetable_request = 1;
        tick();
        std::string ask = next_request();
        ASSERT_EQ(ask.rfind("GET / HTTP/1.1\r\n", 0), 0u) << ask;
        to_link(c.answer);
        if (c.close) {
            close(peer);
            peer = -1;
        }
        seconds(c.wait_s);
        std::string again = next_request();
        ASSERT_EQ(again.rfind("GET /MNT HTTP/1.1\r\n", 0), 0u) << again;
        EXPECT_EQ(NET_run_info.sourcetable_request.load(), 0);
        to_link("ICY 200 OK\r\n" + frame);
        ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStreaming; }));
        polls(10);
        std::string board = cap->drain_all();
        EXPECT_NE(board.find(frame), std::string::npos);
        const std::string list = c.list[0] ? std::string(kSourcetablePrefix) + c.list + "*" : kSourcetablePrefix;
        EXPECT_EQ(c.list[0] != 0, board.find(list) != std::string::npos) << board;
        close(peer);
        peer = -1;
        ASSERT_TRUE(poll_until([] { return NET_run_info.client_state.load() == kNtripStart; }));
    }
}

// A list broken off, then a web request that clears the result text: the
// next list is the whole sentence, not one written behind zero bytes.
TEST_F(NtripClient, ListAfterABrokenListAndAWebRequestIsWhole) {
    login();
    NET_run_info.sourcetable_request = 1;
    tick();
    ASSERT_EQ(next_request().rfind("GET / ", 0), 0u);
    to_link("SOURCETABLE 200 OK\r\n\r\nSTR;OLD;id;RTCM 3;x\r\nSTR;HALF;i");
    close(peer);
    peer = -1;
    ASSERT_TRUE(poll_until([] { return NET_run_info.sourcetable_request.load() == 0; }));
    // The web API's reset before it sets the flag.
    NET_run_info.mount_detect_state = 0;
    std::memset(NET_run_info.mount_result, 0, sizeof NET_run_info.mount_result);
    NET_run_info.sourcetable_request = 1;
    ASSERT_EQ(next_request().rfind("GET / ", 0), 0u);
    cap->drain_all();
    to_link("SOURCETABLE 200 OK\r\n\r\nSTR;NEW;id;RTCM 3.2;x\r\nENDSOURCETABLE\r\n");
    ASSERT_TRUE(poll_until([] { return NET_run_info.mount_detect_state.load() == 3; }));
    std::string want = std::string(kSourcetablePrefix) + "NEW:RTCM 3.2";
    EXPECT_EQ(std::string(NET_run_info.mount_result).rfind(want + "*", 0), 0u) << NET_run_info.mount_result;
    EXPECT_EQ(cap->drain_all().rfind(want + "*", 0), 0u);
}

// A caster that refuses every login: the attempts are spaced 1, 2, 4, 8,
// 16 and then 30 s apart, the reason is told in the run-time state and the
// alarm text; a login that works resets the wait, and a caster that closes
// after streaming is tried again at once.
TEST_F(NtripClient, RefusedLoginsBackOffAndAWorkingSessionResetsIt) {
    std::string gaps;
    int last = -1;
    // Serves a connection waiting at second s: reads its request, answers
    // and closes. True when there was one.
    auto serve = [&](int s, const std::string& answer) {
        pollfd p{srv, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        if (!accept_peer()) return false;
        read_request();
        to_link(answer);
        close(peer);
        peer = -1;
        poll_until([] { return NET_run_info.client_state.load() == kNtripStart; }, 1000);
        polls(3);
        if (last >= 0) gaps += std::to_string(s - last) + " ";
        last = s;
        return true;
    };
    for (int s = 0; s < 95; ++s) {
        tick();
        serve(s, "HTTP/1.1 401 Unauthorized\r\n\r\n");
    }
    EXPECT_EQ(gaps, "1 2 4 8 16 30 30 ");
    EXPECT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::WrongCredentials));
    char alarm[128];
    link_alarm_text(LTEInfo.link_alarm_mask.load(), alarm, sizeof alarm);
    EXPECT_NE(std::string(alarm).find("Ntrip Client error (wrong credentials)"), std::string::npos) << alarm;

    // Accepted, streams, closes: tried again at the next tick; then a
    // refusal waits 1 s again.
    gaps.clear();
    int s = 95;
    for (; s < 140 && !serve(s, "ICY 200 OK\r\n" + rtcm_frame(rtcm_body(1005, 19))); ++s) tick();
    EXPECT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::LoggedIn));
    gaps.clear();
    for (int k = 0; k < 4; ++k) {
        tick();
        serve(++s, "HTTP/1.1 404 Not Found\r\n\r\n");
    }
    EXPECT_EQ(gaps, "1 1 2 ");
    EXPECT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::UnknownMountPoint));
}

// A caster whose listen queue is full drops the SYNs: the connection is
// given up after 10 s and the reason says so (not "connecting").
TEST_F(NtripClient, ConnectThatHangsIsGivenUpAfterTenSeconds) {
    uint16_t full_port = 0;
    int full = listen_loopback(&full_port, 0);
    ASSERT_GE(full, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(full_port);
    std::vector<int> fillers;  // never accepted: the queue stays full
    for (int i = 0; i < 2; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(f);
    }
    polls(10);
    PUT(SysInfoConfig_current.NtripPort, std::to_string(full_port).c_str());
    seconds(3);  // the parameters are taken, the connect starts
    ASSERT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::Connecting));
    seconds(9);
    EXPECT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::Connecting));
    seconds(2);
    EXPECT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::ConnectTimeout));
    for (int f : fillers) close(f);
    close(full);
}

// An upload whose caster stops reading is closed once its unsent data
// passes the per-connection cap, and logs in again.
TEST_F(NtripClient, UploadToACasterThatStopsReadingIsCapped) {
    SysInfoConfig_current.WorkMode = 2;
    int small = 4096;
    setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    login("ICY 200 OK\r\n");
    const std::string chunk(16000, '\x5a');
    int rounds = 0;
    pollfd p{srv, POLLIN, 0};
    while (rounds < 2000 && ::poll(&p, 1, 0) != 1) {
        board_corrections(chunk);
        polls(1);
        if (++rounds % 50 == 0) tick();
    }
    EXPECT_LT(rounds, 2000) << "no new login after " << rounds * chunk.size() << " bytes";
    ASSERT_TRUE(accept_peer());
    EXPECT_EQ(read_request().rfind("SOURCE pass MNT\r\n", 0), 0u);
}

// Settings that would change the shape of a request (a CR or LF starts a
// header line of its own, a space splits the request line) are refused;
// a credential is Base64 and goes in whatever it holds.
TEST_F(NtripClient, SettingsThatWouldBreakTheRequestAreRefused) {
    struct Case {
        const char* name;
        uint8_t mode;
        char* field;
        size_t size;
        const char* value;
        bool sent;
    } cases[] = {
        {"rover mount point with CR LF", 1, NET_run_info.target.mountpoint, sizeof NET_run_info.target.mountpoint,
         "MNT\r\nX-Evil: 1", false},
        {"rover mount point with a space", 1, NET_run_info.target.mountpoint, sizeof NET_run_info.target.mountpoint,
         "MN T", false},
        {"rover serial number with LF", 1, SysInfoConfig_current.SERIAL, sizeof SysInfoConfig_current.SERIAL,
         "SN\nX: y", false},
        {"rover credential with CR LF (Base64)", 1, NET_run_info.target.credential,
         sizeof NET_run_info.target.credential, "us:p\r\nw", true},
        {"base password with a space", 2, SysInfoConfig_current.NtripUsrPwd, sizeof SysInfoConfig_current.NtripUsrPwd,
         "user:pa ss", false},
        {"base password with CR LF", 2, SysInfoConfig_current.NtripUsrPwd, sizeof SysInfoConfig_current.NtripUsrPwd,
         "user:pa\r\nss", false},
        {"base mount point with LF", 2, SysInfoConfig_current.NtripMountPoint,
         sizeof SysInfoConfig_current.NtripMountPoint, "M\nP", false},
    };
    TearDown();  // each case starts from a fresh fixture of its own
    for (const Case& c : cases) {
        SetUp();
        SysInfoConfig_current.WorkMode = c.mode;
        std::memcpy(&NET_run_info.target.host, "127.0.0.1", 10);
        PUT(NET_run_info.target.port, std::to_string(port).c_str());
        PUT(NET_run_info.target.mountpoint, "MNT");
        PUT(NET_run_info.target.credential, "user:pass");
        put_text(c.field, c.size, c.value);
        char buf[kNtripRequestSize];
        const int ok = send_ntrip(buf);
        EXPECT_EQ(ok, c.sent ? 1 : 0) << c.name;
        if (ok) {
            // One request line, headers each on a line, one empty line at the end.
            std::string req = buf;
            EXPECT_EQ(req.find("\r\n\r\n"), req.size() - 4) << c.name;
            EXPECT_EQ(req.find('\n'), req.find("\r\n") + 1) << c.name;
        }
        TearDown();
    }
    SetUp();
}

// A mount point that cannot go into a request: nothing is sent, the
// reason is told and the client waits like after a refusal; corrected, it
// logs in at once.
TEST_F(NtripClient, UnusableMountPointIsNeverSentAndItsCorrectionLogsInAtOnce) {
    PUT(SysInfoConfig_current.NtripMountPoint, "MNT\r\nX-Evil: 1");
    std::string sent;
    for (int s = 0; s < 20; ++s) {
        tick();
        pollfd p{srv, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) accept_peer();
        if (peer >= 0) sent += from_link();
    }
    EXPECT_EQ(sent, "");
    EXPECT_EQ(NET_run_info.login_reason.load(), static_cast<uint8_t>(ntrip::LoginReason::BadSetting));
    PUT(SysInfoConfig_current.NtripMountPoint, "MNT2");
    tick();
    std::string req = next_request();
    EXPECT_EQ(req.rfind("GET /MNT2 HTTP/1.1\r\n", 0), 0u) << req;
}

}  // namespace
