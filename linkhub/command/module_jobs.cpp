#include "module_jobs.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "log/elog.h"

namespace {

struct Job {
    std::string what;
    std::function<void()> run;
};

// Shared between the posting thread (the main loop) and the worker, under
// `lock`. Made once and never freed: the detached worker may still wait on
// it while the program's statics are destroyed at exit.
struct Jobs {
    std::mutex lock;
    std::condition_variable wake;  // a job was queued
    std::condition_variable idle;  // the queue ran empty
    std::deque<Job> queue;
    bool running = false;  // the worker is inside a job
    bool started = false;  // the worker thread exists
};

Jobs& jobs() {
    static Jobs* j = new Jobs;
    return *j;
}

// No exception leaves a job: a failed request is logged and the worker
// goes on with the next one.
void run_job(const Job& job) {
    try {
        job.run();
    } catch (const std::exception& e) {
        log_e("%s failed: %s", job.what.c_str(), e.what());
    } catch (...) {
        log_e("%s failed", job.what.c_str());
    }
}

void worker() {
    Jobs& j = jobs();
    std::unique_lock<std::mutex> g(j.lock);
    for (;;) {
        j.wake.wait(g, [&] { return !j.queue.empty(); });
        Job job = std::move(j.queue.front());
        j.queue.pop_front();
        j.running = true;
        g.unlock();
        run_job(job);
        g.lock();
        j.running = false;
        if (j.queue.empty()) j.idle.notify_all();
    }
}

}  // namespace

bool post_module_job(const char* what, std::function<void()> job) {
    Job item;
    try {
        item = Job{what ? what : "job", std::move(job)};
        Jobs& j = jobs();
        std::lock_guard<std::mutex> g(j.lock);
        if (j.queue.size() >= kModuleJobsMax) {
            log_e("%s refused: %zu requests are waiting", item.what.c_str(), j.queue.size());
            return false;
        }
        if (!j.started) {
            std::thread(worker).detach();
            j.started = true;
        }
        j.queue.push_back(std::move(item));
        j.wake.notify_one();
        return true;
    } catch (const std::exception& e) {
        // No thread (or no memory for the queue): do it here, as before
        // the worker existed, rather than lose it.
        log_e("%s runs on the main loop: %s", item.what.c_str(), e.what());
    }
    if (item.run) run_job(item);
    return true;
}

void module_jobs_wait_idle() {
    Jobs& j = jobs();
    std::unique_lock<std::mutex> g(j.lock);
    j.idle.wait(g, [&] { return j.queue.empty() && !j.running; });
}
