// HTTP connections whose answer comes later, from work done off the main
// loop (a mountpoint query, a route job). While an answer is owed the
// connection is marked is_answer_pending (the idle time-out waits), and a
// request that was its connection's last (Connection: close, HTTP/1.0)
// keeps the connection open until the answer is queued, then drains.
// Main loop only.
#pragma once

#include <string>

struct mg_connection;

namespace web {

// c's current request will be answered later.
void owe_answer(mg_connection* c);
// An answer is still owed to c.
bool answer_owed(const mg_connection* c);
// Queues the owed answer (status, extra headers, body as is) and lets the
// connection close if its request was the last. Nothing when none is owed.
void pay_answer(mg_connection* c, int status, const char* headers, const std::string& body);

// fn_POST's MG_EV_POLL: the manager marks a connection draining after its
// last request's handler; an owed answer takes the mark off until paid.
void owed_answers_poll(mg_connection* c);
// fn_POST's MG_EV_CLOSE: no one to answer any more.
void owed_answers_forget(mg_connection* c);

}  // namespace web
