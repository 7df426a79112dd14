#include "testing/recording_system.h"

namespace sys {

RecordingSystem::Answer& RecordingSystem::answer(const std::string& prefix) {
    for (Answer& a : answers)
        if (a.prefix == prefix) return a;
    answers.push_back(Answer{prefix, default_status, ""});
    return answers.back();
}

const RecordingSystem::Answer* RecordingSystem::match(const std::string& cmd) const {
    for (const Answer& a : answers)
        if (cmd.compare(0, a.prefix.size(), a.prefix) == 0) return &a;
    return nullptr;
}

void RecordingSystem::advance_ms(unsigned long ms) {
    long ns = static_cast<long>(ms % 1000) * 1000000L;
    mono.tv_sec += static_cast<time_t>(ms / 1000);
    mono.tv_nsec += ns;
    if (mono.tv_nsec >= 1000000000L) {
        mono.tv_nsec -= 1000000000L;
        ++mono.tv_sec;
    }
    wall += static_cast<time_t>(ms / 1000);
    wall_nsec += ns;
    if (wall_nsec >= 1000000000L) {
        wall_nsec -= 1000000000L;
        ++wall;
    }
}

int RecordingSystem::run(const std::string& cmd) {
    commands.push_back(cmd);
    const Answer* a = match(cmd);
    return a ? a->status : default_status;
}

std::string RecordingSystem::read(const std::string& cmd, size_t max_bytes, int* status) {
    commands.push_back(cmd);
    const Answer* a = match(cmd);
    if (status) *status = a ? a->status : default_status;
    const std::string& out = a ? a->output : default_output;
    return out.substr(0, max_bytes);
}

time_t RecordingSystem::wall_clock() { return real_clock ? real_system().wall_clock() : wall; }

timespec RecordingSystem::monotonic() { return real_clock ? real_system().monotonic() : mono; }

int RecordingSystem::run_for(const std::string& cmd, unsigned timeout_ms) {
    timeouts.push_back(timeout_ms);
    return run(cmd);
}

std::string RecordingSystem::read_for(const std::string& cmd, size_t max_bytes, int* status, unsigned timeout_ms) {
    timeouts.push_back(timeout_ms);
    return read(cmd, max_bytes, status);
}

void RecordingSystem::sleep_ms(unsigned ms) {
    if (real_clock) return real_system().sleep_ms(ms);
    slept_ms += ms;
    advance_ms(ms);
}

}  // namespace sys
