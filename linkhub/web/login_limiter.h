// Wrong administrator passwords counted per client address: the fifth
// wrong try within a minute makes that address wait a minute before its
// next try is even looked at. Other addresses are not affected. Main loop
// only; times from the seam's monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_addr;

namespace web {

class LoginLimiter {
public:
    static constexpr unsigned kMaxWrong = 5;      // wrong tries ...
    static constexpr unsigned kWindowMs = 60000;  // ... within this time
    static constexpr unsigned kWaitMs = 60000;    // make the address wait this long
    static constexpr size_t kAddresses = 64;      // addresses tracked (oldest forgotten first)

    // Milliseconds the address still has to wait (0: it may try now).
    unsigned wait_ms(const mg_addr& a);
    // A wrong password from a.
    void wrong(const mg_addr& a);
    void clear();

private:
    struct Entry {
        bool used = false;
        uint8_t ip[16] = {};
        bool ip6 = false;
        uint64_t tries[kMaxWrong] = {};  // stamps of the latest wrong tries, oldest first
        unsigned count = 0;
        uint64_t blocked_until = 0;
        uint64_t last = 0;
    };
    Entry* find(const mg_addr& a);
    Entry* spare(uint64_t now);
    Entry entries_[kAddresses];
};

}  // namespace web
