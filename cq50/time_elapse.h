// Elapsed time since a stored point of the monotonic clock.
#pragma once

#include <chrono>

class TimeElapse {
public:
    using Clock = std::chrono::steady_clock;

    TimeElapse() : mark_(Clock::now()) {}

    Clock::time_point InsertTimeStamp()
    {
        mark_ = Clock::now();
        return mark_;
    }

    // Milliseconds since the stored point, with microsecond resolution;
    // with reset the point moves to now.
    double GetElapsedMs(bool reset)
    {
        auto now = Clock::now();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - mark_).count();
        if (reset) mark_ = now;
        return static_cast<double>(us) / 1000.0;
    }

private:
    Clock::time_point mark_;
};
