// Timers: registration in order, due times on their original phase; an
// idle timer (mg_timer_idle_when) runs when due but does not wake the loop.
#include <new>

#include "mgr_core.h"

struct mg_timer {
    uint64_t period = 0;
    uint64_t due = 0;
    unsigned flags = 0;
    mg_timer_fn fn = nullptr;
    mg_timer_idle_fn idle = nullptr;  // while true, the timer does not wake the loop
    void* arg = nullptr;
    bool removed = false;
    mg_timer* next = nullptr;
};

namespace lh_net {

void run_timers(Mgr* m, uint64_t now) {
    mg_mgr* pub = m->pub;
    for (mg_timer* t = pub->timers; t; t = t->next) {
        if (t->removed || t->due > now) continue;
        if (t->flags & MG_TIMER_REPEAT) {
            // Next tick on the original phase, skipping ticks already missed.
            uint64_t late = now - t->due;
            t->due += t->period * (late / t->period + 1);
        } else {
            t->removed = true;
        }
        t->fn(t->arg);
    }
    mg_timer* prev = nullptr;
    for (mg_timer* t = pub->timers; t;) {
        mg_timer* next = t->next;
        if (t->removed) {
            if (prev)
                prev->next = next;
            else
                pub->timers = next;
            if (m->timer_tail == t) m->timer_tail = prev;
            delete t;
        } else {
            prev = t;
        }
        t = next;
    }
}

int64_t timers_wait(const mg_mgr* mgr, uint64_t now, int64_t limit) {
    for (mg_timer* t = mgr->timers; t && limit > 0; t = t->next) {
        if (t->removed || (t->idle && t->idle(t->arg))) continue;
        int64_t d = t->due > now ? (int64_t)(t->due - now) : 0;
        if (d < limit) limit = d;
    }
    return limit;
}

void free_timers(mg_mgr* mgr) {
    for (mg_timer* t = mgr->timers; t;) {
        mg_timer* next = t->next;
        delete t;
        t = next;
    }
    mgr->timers = nullptr;
}

}  // namespace lh_net

using namespace lh_net;

mg_timer* mg_timer_add(mg_mgr* mgr, uint64_t period_ms, unsigned flags, mg_timer_fn fn, void* arg) {
    Mgr* m = M(mgr);
    if (!m || !fn) return nullptr;
    auto* t = new (std::nothrow) mg_timer;
    if (!t) return nullptr;
    t->period = period_ms ? period_ms : 1;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    uint64_t now = mg_millis();
    t->due = (flags & MG_TIMER_RUN_NOW) ? now : now + t->period;
    if (m->timer_tail)
        m->timer_tail->next = t;
    else
        mgr->timers = t;
    m->timer_tail = t;
    return t;
}

void mg_timer_idle_when(mg_timer* t, mg_timer_idle_fn idle) {
    if (t) t->idle = idle;
}

void mg_timer_free(mg_mgr* mgr, mg_timer* t) {
    if (!mgr || !t) return;
    for (mg_timer* p = mgr->timers; p; p = p->next)
        if (p == t) p->removed = true;
}
