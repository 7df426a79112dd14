#include "job_lane.h"

#include <exception>
#include <thread>
#include <utility>

namespace jobs {

void JobLane::run_one(const Job& job) {
    try {
        job.run();
    } catch (const std::exception& e) {
        if (report_) report_(job.what, e.what());
    } catch (...) {
        if (report_) report_(job.what, "failed");
    }
}

void JobLane::worker() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait(g, [&] { return !queue_.empty(); });
        Job job = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        g.unlock();
        run_one(job);
        g.lock();
        running_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

JobLane::Posted JobLane::post(std::string what, std::function<void()> run, std::string key) {
    Job item;
    try {
        item = Job{std::move(what), std::move(key), std::move(run)};
        std::lock_guard<std::mutex> g(lock_);
        bool replaced = false;
        if (!item.key.empty()) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->key != item.key) continue;
                queue_.erase(it);
                replaced = true;
                break;
            }
        } else if (queue_.size() >= max_waiting_) {
            if (report_) report_(item.what, "refused");
            return Posted::refused;
        }
        if (!started_) {
            std::thread([this] { worker(); }).detach();
            started_ = true;
        }
        queue_.push_back(std::move(item));
        wake_.notify_one();
        return replaced ? Posted::replaced : Posted::queued;
    } catch (const std::exception& e) {
        // No thread (or no memory for the queue): do it here rather than
        // lose it.
        if (report_) report_(item.what, e.what());
    }
    if (item.run) run_one(item);
    return Posted::ran_here;
}

void JobLane::wait_idle() {
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [&] { return queue_.empty() && !running_; });
}

size_t JobLane::waiting() {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.size();
}

}  // namespace jobs
