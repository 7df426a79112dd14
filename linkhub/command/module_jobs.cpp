#include "module_jobs.h"

#include <string>
#include <utility>

#include "job_lane.h"
#include "log/elog.h"

namespace {

void report(const std::string& what, const char* error) {
    if (std::string(error) == "refused")
        log_e("%s refused: %zu requests are waiting", what.c_str(), kModuleJobsMax);
    else
        log_e("%s failed: %s", what.c_str(), error);
}

jobs::JobLane& lane() {
    static jobs::JobLane* l = new jobs::JobLane(kModuleJobsMax, report);
    return *l;
}

}  // namespace

bool post_module_job(const char* what, std::function<void()> job, const char* kind) {
    return lane().post(what ? what : "job", std::move(job), kind ? kind : "") != jobs::JobLane::Posted::refused;
}

void module_jobs_wait_idle() { lane().wait_idle(); }
