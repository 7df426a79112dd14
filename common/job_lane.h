// A lane of slow work off the caller's thread: one worker thread, started
// on first use, runs the jobs one at a time in the order they were posted.
//
// At most max_waiting jobs wait; a job posted beyond that is refused, so
// memory stays bounded whatever the callers send. A job with a key stands
// for "the latest setting of that kind": posting it replaces a job of the
// same key that still waits (in that job's place in the order), and it is
// never refused for a full lane, since at most one per key can wait. So a
// flood of other work cannot lose the last setting of each kind.
//
// Lanes live for the whole program (make them with new and never delete
// them: the detached worker may still wait on one while statics are
// destroyed at exit). No exception leaves a job: it is reported and the
// worker goes on with the next one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace jobs {

class JobLane {
public:
    // Told about a job that failed (what, error text) or was refused
    // (error "refused"), on the thread where it happened.
    using Report = void (*)(const std::string& what, const char* error);

    enum class Posted {
        queued,    // waits its turn
        replaced,  // queued, and a waiting job with the same key was dropped
        refused,   // the lane is full (the job is dropped)
        ran_here,  // no worker could be started: it ran on the caller's thread
    };

    JobLane(size_t max_waiting, Report report) : max_waiting_(max_waiting), report_(report) {}
    JobLane(const JobLane&) = delete;
    JobLane& operator=(const JobLane&) = delete;

    Posted post(std::string what, std::function<void()> run, std::string key = std::string());

    // Waits until no job waits or runs (tests).
    void wait_idle();
    size_t waiting();

private:
    struct Job {
        std::string what;
        std::string key;
        std::function<void()> run;
    };
    void worker();
    void run_one(const Job& job);

    const size_t max_waiting_;
    const Report report_;
    std::mutex lock_;
    std::condition_variable wake_;  // a job was queued
    std::condition_variable idle_;  // the queue ran empty
    std::deque<Job> queue_;
    bool running_ = false;  // the worker is inside a job
    bool started_ = false;  // the worker thread exists
};

}  // namespace jobs
