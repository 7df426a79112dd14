// Routes whose work can take longer than a few milliseconds (a command, a
// bus call, the Wi-Fi library's lock) do it off the main loop: the handler
// reads its variables, hands the work to a lane's worker and returns; the
// connection is owed its answer (owed_answers.h), which the work's Reply
// becomes on the main loop when it ends. Meanwhile the board stream and
// every link keep moving.
//
// Lanes keep order where it matters: the Wi-Fi routes one after the other
// (the page's last setting stays), one firmware update at a time, the
// commands of "/api/shell" and "/api/toRinex" in the order they came. At
// most kRouteJobsWaiting jobs wait in a lane; a request beyond that is
// answered 503 at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct mg_connection;
struct mg_str;

namespace web {

struct Reply {
    int status = 200;
    std::string headers;  // extra headers, each ending in "\r\n"
    std::string body;
};

enum class Lane { wifi, update, system, count_ };

constexpr size_t kRouteJobsWaiting = 8;

// Runs work on lane's worker and answers c with its Reply when it ends (a
// work that throws answers 500). Main loop only; work must not touch the
// event manager.
void answer_from_job(mg_connection* c, Lane lane, const char* what, std::function<Reply()> work);

// Queues work with no answer (what a route does after its answer) on
// lane's worker, after the jobs already there.
void run_in_lane(Lane lane, const char* what, std::function<void()> work);

// fn_POST's MG_EV_WAKEUP: a job's Reply for c.
void route_jobs_wakeup(mg_connection* c, const mg_str* data);

// Jobs waiting in lane (tests).
size_t route_jobs_waiting(Lane lane);

// Waits until every lane is idle (tests).
void route_jobs_wait_idle();

}  // namespace web
