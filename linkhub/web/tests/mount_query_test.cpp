// "/api/getMount" through fn_POST on the real event manager, with raw HTTP
// clients: the NTRIP client's result (set here as the NTRIP client sets
// it: text first, then state 3) reaches the waiting connection through the
// pipe, also for a request that is its connection's last; a time-out
// answers code 500 after 30 s of the seam's clock; a requester that left
// is never touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "listener_fixture.h"
#include "net/mg.h"
#include "state/net_run_info.h"
#include "state/segments.h"
#include "state/state.h"
#include "testing/recording_system.h"
#include "web/route_jobs.h"
#include "web/web_api.h"

namespace {

std::string request(const char* proto = "HTTP/1.1", const char* extra = "") {
    return std::string("POST /api/getMount ") + proto + "\r\nHost: t\r\nContent-Length: 3\r\n" + extra + "\r\nx=1";
}

const char kList[] = "@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,2,RTCM32;\"MP\"1\r\n";
const std::string kListAnswer =
    "{\"code\": 200,\r\n\"data\":\"@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,"
    "2,RTCM32;\\\"MP\\\"1\r\n\"}\r\n";
const std::string kTimeoutAnswer = "{\"code\": 500,\r\n\"data\":\"time out 30s getMount fail\"}\r\n";

class MountQuery : public ListenerFixture {
protected:
    void SetUp() override {
        state_reset_for_tests();
        ListenerFixture::SetUp();
        // Every request flushes the NAT table: recorded, never run. The
        // query thread waits on the real clock for the NTRIP client here.
        rec_.real_clock = true;
    }
    void TearDown() override {
        // Let every query thread end before the records go.
        poll_until([] { return false; }, 300);
        ListenerFixture::TearDown();
    }
    // As the NTRIP client does once it decoded the caster's list.
    void ntrip_client_delivers(const char* text) {
        ASSERT_EQ(NET_run_info.sourcetable_request.load(), 1);
        std::strncpy(NET_run_info.mount_result, text, sizeof NET_run_info.mount_result - 1);
        NET_run_info.mount_detect_state = 3;
    }
    size_t pipes() const {
        size_t n = 0;
        for (mg_connection* c = mgr_.conns; c; c = c->next)
            if (!c->is_listening && !c->is_accepted) ++n;
        return n;
    }
    sys::RecordingSystem rec_;
    sys::ScopedSystem use_rec_{rec_};
};

TEST_F(MountQuery, ResultReachesTheWaitingConnectionWhateverItsLastRequestSays) {
    struct Case {
        const char* proto;
        const char* extra;
        bool closes_after;
    };
    const Case cases[] = {
        {"HTTP/1.1", "", false},
        {"HTTP/1.1", "Connection: close\r\n", true},
        {"HTTP/1.0", "", true},
        {"HTTP/1.0", "Connection: keep-alive\r\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.proto) + " " + k.extra);
        RawHttpClient client(port_, request(k.proto, k.extra));
        ASSERT_TRUE(poll_until([] { return NET_run_info.sourcetable_request.load() == 1; }, 5000, &client));
        // No answer while the list is not there, and the connection stays.
        poll_until([] { return false; }, 500, &client);
        EXPECT_EQ(client.raw(), "");
        EXPECT_FALSE(client.closed());
        ntrip_client_delivers(kList);
        ASSERT_TRUE(poll_until([&] { return !client.body().empty(); }, 5000, &client));
        EXPECT_EQ(client.raw().substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(client.body(), kListAnswer);
        EXPECT_EQ(poll_until([&] { return client.closed(); }, 1000, &client), k.closes_after);
        EXPECT_TRUE(poll_until([&] { return pipes() == 0; }, 5000, &client));
        state_reset_for_tests();
    }
    EXPECT_EQ(rec_.commands, std::vector<std::string>(4, "iptables -t nat -F"));
}

// A list of several kilobytes (a caster with hundreds of mount points
// fills the 5120-byte result) reaches the client whole, with its tail.
TEST_F(MountQuery, LongListsArriveWhole) {
    for (size_t len : {4095u, 4096u, 4097u, 5119u}) {
        SCOPED_TRACE(len);
        std::string list = "@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,";
        for (int i = 0; list.size() < len; ++i) list += "MP" + std::to_string(i) + ";RTCM32;";
        list.resize(len - 5);
        list += "*7A\r\n";
        RawHttpClient client(port_, request());
        ASSERT_TRUE(poll_until([] { return NET_run_info.sourcetable_request.load() == 1; }, 5000, &client));
        ntrip_client_delivers(list.c_str());
        ASSERT_TRUE(poll_until([&] { return client.body().size() >= list.size(); }, 5000, &client));
        EXPECT_EQ(client.body(), "{\"code\": 200,\r\n\"data\":\"" + list + "\"}\r\n");
        state_reset_for_tests();
    }
}

TEST_F(MountQuery, RequestResetsTheDetectionAndClearsTheNatForwards) {
    sys::RecordingSystem rec;  // fake clock: the 30 s wait passes at once
    sys::ScopedSystem use(rec);
    NET_run_info.mount_detect_state = 3;
    std::strcpy(NET_run_info.mount_result, "old list");
    RawHttpClient client(port_, request());
    ASSERT_TRUE(poll_until([] { return NET_run_info.sourcetable_request.load() == 1; }, 5000, &client));
    web::route_jobs_wait_idle();  // the flush runs on the system lane
    EXPECT_EQ(rec.commands.at(0), "iptables -t nat -F");
    EXPECT_STREQ(NET_run_info.mount_result, "");
    // With nothing from the NTRIP client the thread gives up after 30 s
    // (the fake clock moves only by its sleeps, so this is at once).
    ASSERT_TRUE(poll_until([&] { return !client.body().empty(); }, 5000, &client));
    EXPECT_EQ(client.body(), kTimeoutAnswer);
    EXPECT_EQ(rec.slept_ms, 30000u);
    EXPECT_FALSE(client.closed());
}

TEST_F(MountQuery, RequesterThatLeftIsNeverAnsweredAndTwoQueriesShareTheResult) {
    {
        RawHttpClient gone(port_, request());
        ASSERT_TRUE(poll_until([] { return NET_run_info.sourcetable_request.load() == 1; }, 5000, &gone));
        gone.drop();
        // The pipe connection notices and closes; the thread's send fails
        // unnoticed.
        ASSERT_TRUE(poll_until([&] { return pipes() == 0; }, 5000));
    }
    RawHttpClient a(port_, request()), b(port_, request("HTTP/1.1", "Connection: close\r\n"));
    ASSERT_TRUE(poll_until([&] { return pipes() == 2; }, 5000, &a, &b));
    ntrip_client_delivers(kList);
    ASSERT_TRUE(poll_until([&] { return !a.body().empty() && !b.body().empty(); }, 5000, &a, &b));
    EXPECT_EQ(a.body(), kListAnswer);
    EXPECT_EQ(b.body(), kListAnswer);
    // The connection whose request was its last closes after the answer.
    EXPECT_TRUE(poll_until([&] { return b.closed(); }, 5000, &b));
}

}  // namespace
