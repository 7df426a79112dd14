// A queue of values guarded by one mutex, with one condition variable for
// waiting consumers. Unbounded: users bound it by what they put in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

template <typename T>
class SQueue {
public:
    void Push(const T& value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(value);
        }
        cv_.notify_one();
    }

    bool TryPop(T& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return takeFront(lock, out);
    }

    bool WaitPop(T& out, int milliseconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !items_.empty(); })) {
            return false;
        }
        return takeFront(lock, out);
    }

    int Size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(items_.size());
    }

private:
    bool takeFront(std::unique_lock<std::mutex>& lock, T& out)
    {
        if (items_.empty()) return false;
        out = items_.front();
        items_.pop_front();
        lock.unlock();
        cv_.notify_one();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};
