#include "web/route_jobs.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "job_lane.h"
#include "log/elog.h"
#include "net/mg.h"
#include "web/owed_answers.h"

namespace web {

namespace {

// A Reply as the bytes of one wake-up: a marker (no other wake-up of an
// HTTP connection starts with it), status, header length, headers, body.
constexpr char kMarker[4] = {'R', 'J', 'O', 'B'};

std::string encode(const Reply& r) {
    std::string out(kMarker, sizeof kMarker);
    int32_t status = r.status;
    uint32_t hlen = static_cast<uint32_t>(r.headers.size());
    out.append(reinterpret_cast<const char*>(&status), sizeof status);
    out.append(reinterpret_cast<const char*>(&hlen), sizeof hlen);
    out += r.headers;
    out += r.body;
    return out;
}

bool decode(const mg_str& s, Reply* r) {
    const size_t head = sizeof kMarker + 8;
    if (s.len < head || std::memcmp(s.ptr, kMarker, sizeof kMarker) != 0) return false;
    int32_t status;
    uint32_t hlen;
    std::memcpy(&status, s.ptr + sizeof kMarker, sizeof status);
    std::memcpy(&hlen, s.ptr + sizeof kMarker + 4, sizeof hlen);
    if (hlen > s.len - head) return false;
    r->status = status;
    r->headers.assign(s.ptr + head, hlen);
    r->body.assign(s.ptr + head + hlen, s.len - head - hlen);
    return true;
}

void report(const std::string& what, const char* error) { log_e("%s: %s", what.c_str(), error); }

jobs::JobLane& lane(Lane l) {
    static jobs::JobLane* lanes[static_cast<size_t>(Lane::count_)] = {
        new jobs::JobLane(kRouteJobsWaiting, report),
        new jobs::JobLane(kRouteJobsWaiting, report),
        new jobs::JobLane(kRouteJobsWaiting, report),
    };
    return *lanes[static_cast<size_t>(l)];
}

}  // namespace

void answer_from_job(mg_connection* c, Lane l, const char* what, std::function<Reply()> work) {
    mg_mgr* mgr = c->mgr;
    const unsigned long id = c->id;
    std::string name = what;
    owe_answer(c);
    auto job = [mgr, id, name, work = std::move(work)] {
        Reply r;
        try {
            r = work();
        } catch (const std::exception& e) {
            log_e("%s: %s", name.c_str(), e.what());
            r = Reply{500, "", "failed\n"};
        } catch (...) {
            log_e("%s: failed", name.c_str());
            r = Reply{500, "", "failed\n"};
        }
        std::string bytes = encode(r);
        mg_wakeup(mgr, id, bytes.data(), bytes.size());
    };
    if (lane(l).post(name, std::move(job)) == jobs::JobLane::Posted::refused)
        pay_answer(c, 503, "", "busy, try again later\n");
}

void run_in_lane(Lane l, const char* what, std::function<void()> work) { lane(l).post(what, std::move(work)); }

void route_jobs_wakeup(mg_connection* c, const mg_str* data) {
    Reply r;
    if (!data || !decode(*data, &r)) return;
    pay_answer(c, r.status, r.headers.c_str(), r.body);
}

size_t route_jobs_waiting(Lane l) { return lane(l).waiting(); }

void route_jobs_wait_idle() {
    for (size_t i = 0; i < static_cast<size_t>(Lane::count_); ++i) lane(static_cast<Lane>(i)).wait_idle();
}

}  // namespace web
