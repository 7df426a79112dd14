// "/api/getMount": the caster's mountpoint list, fetched by the NTRIP
// client on request. The HTTP connection waits without an answer while a
// worker thread watches for the result; the answer comes back into the main
// loop through a pipe connection (pcb), which replies on the main thread.
#include "web/mount_query.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/elog.h"
#include "net/mg.h"
#include "state/net_run_info.h"
#include "sys_helpers.h"
#include "web/web_routes.h"

namespace {

constexpr unsigned kMountPollMs = 200;
constexpr double kMountWaitSeconds = 30;  // as the time-out text says
constexpr uint8_t kMountResultReady = 3;
constexpr char kTimeoutText[] = "time out 30s getMount fail";
static_assert(sizeof kTimeoutText - 1 == 26, "the time-out text the page matches");

// Each pipe message starts with one tag byte, so a result can never be
// mistaken for the time-out, and is never empty (an empty message would
// read like the writer's close).
constexpr char kTagResult = 'R';
constexpr char kTagTimeout = 'T';

// Between the reset of the result (main loop) and its copy (query threads).
std::mutex g_result_lock;

// One query's tie between its pipe and the requesting HTTP connection.
struct MountWait {
    unsigned long http_id;
    bool answered;
};

// HTTP connections whose answer is still to come (main loop only).
// drain_after: the request was the connection's last (Connection: close or
// HTTP/1.0), so it closes once the answer is written.
struct Waiting {
    unsigned long id;
    bool drain_after;
};
std::vector<Waiting> g_waiting;

Waiting* find_waiting(unsigned long id) {
    for (Waiting& w : g_waiting)
        if (w.id == id) return &w;
    return nullptr;
}

void drop_waiting(unsigned long id) {
    g_waiting.erase(std::remove_if(g_waiting.begin(), g_waiting.end(), [id](const Waiting& w) { return w.id == id; }),
                    g_waiting.end());
}

mg_connection* find_conn(mg_mgr* mgr, unsigned long id) {
    for (mg_connection* c = mgr->conns; c; c = c->next)
        if (c->id == id && !c->is_closing) return c;
    return nullptr;
}

// Answers the requester once: the list (code 200) or the failure (code 500).
void answer(mg_connection* http, MountWait* w, bool ok, const std::string& text) {
    if (ok)
        mg_http_reply(http, 200, "", "{\"code\": %d,\r\n\"data\":\"%s\"}\r\n", 200,
                      web::json_text(text.c_str()).c_str());
    else
        mg_http_reply(http, 200, "", "{\"code\": %d,\r\n\"data\":\"time out 30s getMount fail\"}\r\n", 500);
    w->answered = true;
    http->is_answer_pending = 0;
    Waiting* wait = find_waiting(http->id);
    if (wait && wait->drain_after) http->is_draining = 1;
    drop_waiting(http->id);
}

void send_to_pipe(int pipe, char tag, const char* text, size_t len) {
    std::string msg(1, tag);
    msg.append(text, len);
    // A requester that went away has closed the read end: the send fails
    // and nothing else happens.
    (void)send(pipe, msg.data(), msg.size(), MSG_NOSIGNAL);
}

}  // namespace

void thread_function(int pipe) {
    try {
        // Measured on the monotonic clock, so late wake-ups of a busy
        // module do not stretch the wait.
        const timespec start = sys::monotonic();
        for (;;) {
            sys::sleep_ms(kMountPollMs);
            if (NET_run_info.mount_detect_state.load() != kMountResultReady) {
                if (sys::seconds_between(start, sys::monotonic()) >= kMountWaitSeconds) break;
                continue;
            }
            std::string result;
            {
                std::lock_guard<std::mutex> g(g_result_lock);
                result.assign(NET_run_info.mount_result,
                              strnlen(NET_run_info.mount_result, sizeof NET_run_info.mount_result));
            }
            send_to_pipe(pipe, kTagResult, result.data(), result.size());
            log_i("getMount success:%s", result.c_str());
            close(pipe);
            return;
        }
        send_to_pipe(pipe, kTagTimeout, kTimeoutText, sizeof kTimeoutText - 1);
        log_i("getMount fail");
    } catch (const std::exception& e) {
        log_e("getMount: %s", e.what());
    }
    close(pipe);
}

void pcb(mg_connection* c, int ev, void* /*ev_data*/, void* fn_data) {
    auto* w = static_cast<MountWait*>(fn_data);
    if (!w) {
        c->is_closing = 1;
        return;
    }
    mg_connection* http = find_conn(c->mgr, w->http_id);
    switch (ev) {
        case MG_EV_OPEN: break;  // tied by the requester's id in w
        case MG_EV_READ:
            if (http && !w->answered && c->recv.len > 0) {
                const char* p = reinterpret_cast<const char*>(c->recv.buf);
                std::string text(p + 1, c->recv.len - 1);
                text.resize(strnlen(text.c_str(), text.size()));
                answer(http, w, p[0] == kTagResult, text);
            }
            c->recv.len = 0;
            if (!http) c->is_closing = 1;
            break;
        case MG_EV_CLOSE:
            // The thread ended without a message it could deliver: the
            // requester still gets the failure instead of waiting forever.
            if (http && !w->answered) answer(http, w, false, std::string());
            c->fn_data = nullptr;
            delete w;
            break;
        default:
            if (!http) c->is_closing = 1;
            break;
    }
}

namespace web {

void route_getMount(mg_connection* c, mg_http_message* /*hm*/) {
    log_i("Trimble iptables set:close\r\n");
    sys::run_command("iptables -t nat -F");
    {
        // Reset here, on the main loop with the NTRIP client, before the
        // thread starts.
        std::lock_guard<std::mutex> g(g_result_lock);
        NET_run_info.mount_detect_state = 0;
        memset(NET_run_info.mount_result, 0, sizeof NET_run_info.mount_result);
        NET_run_info.sourcetable_request = 1;
    }
    auto* w = new MountWait{c->id, false};
    int pipe = mg_mkpipe(c->mgr, pcb, w);
    if (pipe < 0) {
        delete w;
        log_e("getMount: no pipe");
        mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"data\":\"time out 30s getMount fail\"}\r\n", 500);
        return;
    }
    drop_waiting(c->id);
    g_waiting.push_back(Waiting{c->id, false});
    c->is_answer_pending = 1;  // up to 30 s of silence that is ours
    try {
        std::thread(thread_function, pipe).detach();
    } catch (const std::exception& e) {
        // The pipe's close answers the requester with the failure.
        log_e("getMount: no thread: %s", e.what());
        close(pipe);
    }
}

void mount_query_keep_open(mg_connection* c) {
    Waiting* w = find_waiting(c->id);
    if (!w || !c->is_draining) return;
    // The manager closes a connection after its last request's answer;
    // this answer is still to come, so it drains once the answer is queued.
    c->is_draining = 0;
    w->drain_after = true;
}

void mount_query_forget(mg_connection* c) { drop_waiting(c->id); }

}  // namespace web
