#include "web/admin_sessions.h"

#include "auth/admin_password.h"
#include "sys_seam.h"

namespace web {

void AdminSessions::expire() {
    uint64_t now = sys::monotonic_ms();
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
    std::string token = auth::random_hex(kTokenBytes);
    if (token.empty()) return {};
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
    slot->last = sys::monotonic_ms();
    return token;
}

bool AdminSessions::touch(std::string_view token) {
    Slot* s = find(token);
    if (!s) return false;
    s->last = sys::monotonic_ms();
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
