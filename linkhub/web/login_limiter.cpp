#include "web/login_limiter.h"

#include <cstring>

#include "net/mg.h"
#include "sys_seam.h"

namespace web {
namespace {

bool same_address(const uint8_t* ip, bool ip6, const mg_addr& a) {
    return ip6 == a.is_ip6 && std::memcmp(ip, a.ip, ip6 ? 16 : 4) == 0;
}

}  // namespace

LoginLimiter::Entry* LoginLimiter::find(const mg_addr& a) {
    for (Entry& e : entries_)
        if (e.used && same_address(e.ip, e.ip6, a)) return &e;
    return nullptr;
}

// A free entry; else, so that many addresses cannot push a waiting one out,
// the not-waiting entry whose last wrong try is oldest; else the entry
// whose wait ends first.
LoginLimiter::Entry* LoginLimiter::spare(uint64_t now) {
    Entry* best = nullptr;
    for (Entry& x : entries_) {
        if (!x.used) return &x;
        bool waits = x.blocked_until > now;
        if (!best) {
            best = &x;
            continue;
        }
        bool best_waits = best->blocked_until > now;
        if (best_waits != waits) {
            if (best_waits) best = &x;
        } else if (waits ? x.blocked_until < best->blocked_until : x.last < best->last) {
            best = &x;
        }
    }
    return best;
}

unsigned LoginLimiter::wait_ms(const mg_addr& a) {
    const Entry* e = find(a);
    uint64_t now = sys::monotonic_ms();
    return e && e->blocked_until > now ? static_cast<unsigned>(e->blocked_until - now) : 0;
}

void LoginLimiter::wrong(const mg_addr& a) {
    uint64_t now = sys::monotonic_ms();
    Entry* e = find(a);
    if (!e) {
        e = spare(now);
        *e = Entry{};
        e->used = true;
        e->ip6 = a.is_ip6;
        std::memcpy(e->ip, a.ip, sizeof e->ip);
    }
    e->last = now;
    // Keep the stamps of the latest kMaxWrong tries.
    if (e->count == kMaxWrong) {
        std::memmove(e->tries, e->tries + 1, (kMaxWrong - 1) * sizeof e->tries[0]);
        --e->count;
    }
    e->tries[e->count++] = now;
    if (e->count == kMaxWrong && now - e->tries[0] <= kWindowMs) {
        e->blocked_until = now + kWaitMs;
        e->count = 0;  // after the wait, five more tries
    }
}

void LoginLimiter::clear() {
    for (Entry& e : entries_) e = Entry{};
}

}  // namespace web
