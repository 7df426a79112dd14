// Test back-end of the system seam: records every command instead of running
// it, answers from a table, and keeps a fake clock that only moves when a
// test advances it or the code sleeps. Not thread-safe: for code under test
// that calls the seam from one thread at a time. Never linked into a program.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "sys_seam.h"

namespace sys {

class RecordingSystem : public System {
public:
    struct Answer {
        std::string prefix;  // a command starting with this gets the answer
        int status = 0;
        std::string output;  // what a read command prints
    };

    std::vector<std::string> commands;  // everything run or read, in order
    std::vector<unsigned> timeouts;     // the deadline each of them was given, in ms
    std::deque<Answer> answers;         // first matching prefix wins
    int default_status = 0;             // commands no answer matches
    std::string default_output;
    time_t wall = 0;  // wall clock, whole seconds
    long wall_nsec = 0;
    timespec mono{1000, 0};      // monotonic clock
    unsigned long slept_ms = 0;  // total asked of sleep_ms
    // true: the clocks and sleeping are the real ones (the fields above stay
    // as they are), for code that waits on another thread's event; only the
    // commands are recorded.
    bool real_clock = false;

    // The answer for commands starting with prefix, added if missing. The
    // reference stays valid while the back-end lives.
    Answer& answer(const std::string& prefix);

    // Moves both clocks on by ms milliseconds.
    void advance_ms(unsigned long ms);

    int run(const std::string& cmd) override;
    std::string read(const std::string& cmd, size_t max_bytes, int* status) override;
    int run_for(const std::string& cmd, unsigned timeout_ms) override;
    std::string read_for(const std::string& cmd, size_t max_bytes, int* status, unsigned timeout_ms) override;
    time_t wall_clock() override;
    timespec monotonic() override;
    // Sleeping returns at once and moves the fake clock.
    void sleep_ms(unsigned ms) override;

private:
    const Answer* match(const std::string& cmd) const;
};

// Puts a back-end in place for its lifetime and restores the previous one.
class ScopedSystem {
public:
    explicit ScopedSystem(System& s) : prev_(use_system(&s)) {}
    ~ScopedSystem() { use_system(prev_); }
    ScopedSystem(const ScopedSystem&) = delete;
    ScopedSystem& operator=(const ScopedSystem&) = delete;

private:
    System* prev_;
};

}  // namespace sys
