#include "web/admin_sessions.h"

#include "auth/admin_password.h"
#include "sys_seam.h"

namespace web {
namespace {

uint64_t now_ms() {
    timespec t = sys::monotonic();
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

void AdminSessions::expire() {
    uint64_t now = now_ms();
    for (Slot& s : slots_)
        if (s.used && now - s.last > kIdleMs) s = Slot{};
}

AdminSessions::Slot* AdminSessions::find(std::string_view token) {
    expire();
    if (token.size() != kTokenChars) return nullptr;
    Slot* hit = nullptr;
    // Every slot is compared in full: the time taken tells nothing of how
    // much of a guess was right.
    for (Slot& s : slots_)
        if (s.used && auth::equal_in_constant_time(s.token, token.data(), kTokenChars)) hit = &s;
    return hit;
}

std::string AdminSessions::open() {
    unsigned char raw[kTokenBytes];
    if (!auth::random_bytes(raw, sizeof raw)) return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : raw) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    expire();
    Slot* slot = &slots_[0];
    for (Slot& s : slots_) {
        if (!s.used) {
            slot = &s;
            break;
        }
        if (s.last < slot->last) slot = &s;
    }
    slot->used = true;
    token.copy(slot->token, kTokenChars);
    slot->last = now_ms();
    return token;
}

bool AdminSessions::touch(std::string_view token) {
    Slot* s = find(token);
    if (!s) return false;
    s->last = now_ms();
    return true;
}

void AdminSessions::close(std::string_view token) {
    if (Slot* s = find(token)) *s = Slot{};
}

void AdminSessions::close_others(std::string_view keep) {
    Slot* k = find(keep);
    for (Slot& s : slots_)
        if (&s != k) s = Slot{};
}

}  // namespace web
