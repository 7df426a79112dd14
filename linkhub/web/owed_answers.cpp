#include "web/owed_answers.h"

#include <algorithm>
#include <vector>

#include "net/mg.h"

namespace web {

namespace {

// drain_after: the request was the connection's last, so it closes once
// the answer is written.
struct Owed {
    unsigned long id;
    bool drain_after;
};
std::vector<Owed> g_owed;

Owed* find(unsigned long id) {
    for (Owed& o : g_owed)
        if (o.id == id) return &o;
    return nullptr;
}

void drop(unsigned long id) {
    g_owed.erase(std::remove_if(g_owed.begin(), g_owed.end(), [id](const Owed& o) { return o.id == id; }),
                 g_owed.end());
}

}  // namespace

void owe_answer(mg_connection* c) {
    drop(c->id);
    g_owed.push_back(Owed{c->id, false});
    c->is_answer_pending = 1;
}

bool answer_owed(const mg_connection* c) { return find(c->id) != nullptr; }

void pay_answer(mg_connection* c, int status, const char* headers, const std::string& body) {
    Owed* o = find(c->id);
    if (!o) return;
    mg_http_reply(c, status, headers, "%.*s", static_cast<int>(std::min<size_t>(body.size(), 0x7fffffff)), body.data());
    c->is_answer_pending = 0;
    if (o->drain_after) c->is_draining = 1;
    drop(c->id);
}

void owed_answers_poll(mg_connection* c) {
    Owed* o = find(c->id);
    if (!o || !c->is_draining) return;
    c->is_draining = 0;
    o->drain_after = true;
}

void owed_answers_forget(mg_connection* c) { drop(c->id); }

}  // namespace web
