// The module job worker: jobs run one at a time in posting order, posting
// never waits for a job, a full queue refuses, and a failing job stops
// nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_jobs.h"

namespace {

// A door a job waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(g, [&] { return open_; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

class Trace {
public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        v_.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }

private:
    std::mutex m_;
    std::vector<std::string> v_;
};

TEST(ModuleJobs, RunOneAtATimeInPostingOrderWhileThePosterGoesOn) {
    Gate gate;
    Trace trace;
    ASSERT_TRUE(post_module_job("first", [&] {
        trace.add("start 0");
        gate.wait();
        trace.add("end 0");
    }));
    gate.wait_entered();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(post_module_job("next", [&trace, i] {
            trace.add("start " + std::to_string(i));
            trace.add("end " + std::to_string(i));
        }));
    // Posting came back although the first job still runs, and nothing
    // else started beside it.
    EXPECT_EQ(trace.get(), std::vector<std::string>{"start 0"});
    gate.open();
    module_jobs_wait_idle();
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2",
                                                     "start 3", "end 3"}));
}

TEST(ModuleJobs, AFullQueueRefusesAndRunsWhatItTook) {
    Gate gate;
    Trace trace;
    ASSERT_TRUE(post_module_job("busy", [&] { gate.wait(); }));
    gate.wait_entered();
    for (size_t i = 0; i < kModuleJobsMax; ++i)
        EXPECT_TRUE(post_module_job("waiting", [&trace, i] { trace.add(std::to_string(i)); })) << i;
    EXPECT_FALSE(post_module_job("one too many", [&] { trace.add("refused one ran"); }));
    gate.open();
    module_jobs_wait_idle();
    std::vector<std::string> want;
    for (size_t i = 0; i < kModuleJobsMax; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(trace.get(), want);
    // Room again once the queue ran down.
    EXPECT_TRUE(post_module_job("later", [&] { trace.add("later"); }));
    module_jobs_wait_idle();
    EXPECT_EQ(trace.get().back(), "later");
}

TEST(ModuleJobs, AFailingJobStopsNeitherTheWorkerNorTheNextJob) {
    Trace trace;
    post_module_job("throws", [] { throw std::runtime_error("bus gone"); });
    post_module_job("throws anything", [] { throw 7; });
    post_module_job("after", [&] { trace.add("after"); });
    module_jobs_wait_idle();
    EXPECT_EQ(trace.get(), std::vector<std::string>{"after"});
}

}  // namespace
