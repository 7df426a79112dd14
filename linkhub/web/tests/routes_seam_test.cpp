// Routes whose programs fail in ways a sandbox cannot easily make (a
// command that cannot start, a converter killed by a signal), through
// fn_POST with the recording seam: the exact answer and the exact command
// lines, quoting included.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "listener_fixture.h"
#include "testing/recording_system.h"
#include "web/route_jobs.h"

namespace {

std::string post(const char* uri, const std::string& body) {
    return std::string("POST ") + uri + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RoutesOnTheSeam : public ListenerFixture {};

TEST_F(RoutesOnTheSeam, CommandOutcomesAndCommandLines) {
    const std::string failed = "{\"code\": 400,\r\n\"msg\":\"convert rinex failed\"\r\n}";
    const std::string converted = "{\"code\": 200,\r\n\"msg\":\"convert rinex successfully\"\r\n}";
    struct Case {
        const char* uri;
        std::string body;
        const char* answer_prefix;  // the command answered below
        int status;
        std::string output;
        std::string reply;  // status line's code and the body
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"/api/shell",
         "command=echo+x",
         "echo x",
         -1,
         "",
         "400 {\"msg\": execute command failed:No child processes}\r\n",
         {"echo x"}},
        {"/api/shell", "command=sleep+9", "sleep 9", -1, "part\n", "200 {\"msg\": \r\npart\n}\r\n", {"sleep 9"}},
        {"/api/toRinex",
         "filePath=/sdcard/a.gps",
         "/bin/rnxconv",
         -1,
         "",
         "400 " + failed,
         {"/bin/rnxconv -p '/sdcard/a.gps' 2>&1"}},
        {"/api/toRinex",
         "filePath=/sdcard/a.gps",
         "/bin/rnxconv",
         -1,
         "Segmentation fault\n",
         "400 " + failed,
         {"/bin/rnxconv -p '/sdcard/a.gps' 2>&1"}},
        {"/api/toRinex",
         "filePath=/sdcard/a.gps",
         "/bin/rnxconv",
         1,
         "open error\n",
         "400 " + failed,
         {"/bin/rnxconv -p '/sdcard/a.gps' 2>&1"}},
        {"/api/toRinex",
         "filePath=/sdcard/a.gps",
         "/bin/rnxconv",
         0,
         "done\n",
         "200 " + converted,
         {"/bin/rnxconv -p '/sdcard/a.gps' 2>&1"}},
        {"/api/toRinex",
         "filePath=/x%27%3B+reboot%3B%27",
         "/bin/rnxconv",
         0,
         "",
         "200 " + converted,
         {"/bin/rnxconv -p '/x'\\''; reboot;'\\''' 2>&1"}},
        // 127 quotes would make a command line past 511 characters.
        {"/api/toRinex", "filePath=" + std::string(127, '\''), "/bin/rnxconv", 0, "", "400 " + failed, {}},
        {"/api/getnetworkinfo",
         "",
         "ifconfig",
         -1,
         "",
         "400 {\"code\": 400,\r\n\"msg\":\"getnetworkinfo failed\"\r\n}",
         {"ifconfig"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        sys::RecordingSystem rec;
        sys::ScopedSystem use(rec);
        auto& a = rec.answer(k.answer_prefix);
        a.status = k.status;
        a.output = k.output;
        RawHttpClient client(port_, post(k.uri, k.body));
        ASSERT_TRUE(poll_until([&] { return !client.body().empty() || client.closed(); }, 5000, &client));
        EXPECT_EQ(client.raw().substr(9, 4) + client.body(), k.reply);
        EXPECT_EQ(rec.commands, k.commands);
    }
}

// A route's job answers later, in the order the requests came; a lane with
// kRouteJobsWaiting jobs waiting answers the next request 503 at once, and
// once it moves again it answers the ones it took.
TEST_F(RoutesOnTheSeam, JobsAnswerInOrderAndAFullLaneAnswersBusy) {
    sys::RecordingSystem rec;
    rec.answer("echo").output = "out\n";
    sys::ScopedSystem use(rec);
    std::promise<void> release, started;
    std::shared_future<void> released = release.get_future().share();
    web::run_in_lane(web::Lane::system, "blocker", [released, &started] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (size_t i = 0; i <= web::kRouteJobsWaiting; ++i) {
        clients.push_back(
            std::make_unique<RawHttpClient>(port_, post("/api/shell", "command=echo+" + std::to_string(i))));
        // Each request is queued (or refused) before the next one is made.
        const bool refused = i == web::kRouteJobsWaiting;
        ASSERT_TRUE(poll_until(
            [&] {
                return refused ? !clients.back()->body().empty() : web::route_jobs_waiting(web::Lane::system) == i + 1;
            },
            5000, clients.back().get()));
    }
    EXPECT_EQ(clients.back()->raw().substr(9, 3), "503");
    for (size_t i = 0; i < web::kRouteJobsWaiting; ++i) EXPECT_EQ(clients[i]->raw(), "") << i;
    release.set_value();
    for (size_t i = 0; i < web::kRouteJobsWaiting; ++i) {
        ASSERT_TRUE(poll_until([&] { return !clients[i]->body().empty(); }, 5000, clients[i].get())) << i;
        EXPECT_EQ(clients[i]->body(), "{\"msg\": \r\nout\n}\r\n");
    }
    web::route_jobs_wait_idle();
    ASSERT_EQ(rec.commands.size(), web::kRouteJobsWaiting);
    for (size_t i = 0; i < web::kRouteJobsWaiting; ++i) EXPECT_EQ(rec.commands[i], "echo " + std::to_string(i));
}

}  // namespace
