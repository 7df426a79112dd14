// Sessions of the module's page after an administrator login: a random
// token (128 bits from the kernel's random source, sent as 32 hex digits
// in an HttpOnly, SameSite=Strict cookie) that expires after an idle
// hour. A fixed table: when it is full, the session idle longest ends.
// Main loop only; times from the seam's monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class AdminSessions {
public:
    static constexpr size_t kTokenBytes = 16;
    static constexpr size_t kTokenChars = 2 * kTokenBytes;
    static constexpr uint64_t kIdleMs = 3600 * 1000;
    static constexpr size_t kSessions = 16;

    // A new session's token; empty when the random source failed.
    std::string open();
    // token names a live session; its idle time starts again.
    bool touch(std::string_view token);
    void close(std::string_view token);
    // Ends every session but keep's (none when keep names none).
    void close_others(std::string_view keep);

private:
    struct Slot {
        bool used = false;
        char token[kTokenChars] = {};
        uint64_t last = 0;
    };
    void expire();
    Slot* find(std::string_view token);
    Slot slots_[kSessions];
};

}  // namespace web
