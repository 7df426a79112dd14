// "/api/getMount": the caster's mountpoint list, fetched by the NTRIP
// client on request. The HTTP connection waits without an answer while a
// worker thread watches for the result; the answer comes back into the main
// loop through a pipe connection (pcb), which replies on the main thread.
#include "web/mount_query.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "log/elog.h"
#include "net/mg.h"
#include "state/net_run_info.h"
#include "sys_helpers.h"
#include "web/owed_answers.h"
#include "web/route_jobs.h"
#include "web/web_routes.h"

namespace {

constexpr unsigned kMountPollMs = 200;
constexpr double kMountWaitSeconds = 30;  // as the time-out text says
constexpr uint8_t kMountResultReady = 3;
constexpr char kTimeoutText[] = "time out 30s getMount fail";
static_assert(sizeof kTimeoutText - 1 == 26, "the time-out text the page matches");

// Each pipe message starts with one tag byte, so a result can never be
// mistaken for the time-out, and is never empty (an empty message would
// read like the writer's close). A list (up to 5120 bytes) goes in pieces:
// the pipe's reading side takes a message into the connection's receive
// buffer, which starts at 4 KiB, and a longer message would be cut there.
// Every piece but the last is tagged kTagPart.
constexpr char kTagResult = 'R';
constexpr char kTagPart = 'P';
constexpr char kTagTimeout = 'T';
constexpr size_t kPieceMax = 2048;  // bytes of text per message, well inside 4 KiB

// Between the reset of the result (main loop) and its copy (query threads).
std::mutex g_result_lock;

// One query's tie between its pipe and the requesting HTTP connection.
struct MountWait {
    unsigned long http_id;
    bool answered;
    std::string pieces;  // the list's pieces that came so far
};

mg_connection* find_conn(mg_mgr* mgr, unsigned long id) {
    for (mg_connection* c = mgr->conns; c; c = c->next)
        if (c->id == id && !c->is_closing) return c;
    return nullptr;
}

// Answers the requester once: the list (code 200) or the failure (code 500).
void answer(mg_connection* http, MountWait* w, bool ok, const std::string& text) {
    if (ok)
        web::pay_answer(http, 200, "", "{\"code\": 200,\r\n\"data\":\"" + web::json_text(text.c_str()) + "\"}\r\n");
    else
        web::pay_answer(http, 200, "", "{\"code\": 500,\r\n\"data\":\"time out 30s getMount fail\"}\r\n");
    w->answered = true;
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
            size_t at = 0;
            for (; result.size() - at > kPieceMax; at += kPieceMax)
                send_to_pipe(pipe, kTagPart, result.data() + at, kPieceMax);
            send_to_pipe(pipe, kTagResult, result.data() + at, result.size() - at);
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
                w->pieces.append(p + 1, c->recv.len - 1);
                if (p[0] != kTagPart) {
                    w->pieces.resize(strnlen(w->pieces.c_str(), w->pieces.size()));
                    answer(http, w, p[0] == kTagResult, w->pieces);
                }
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
    web::run_in_lane(web::Lane::system, "getMount nat flush", [] { sys::run_command("iptables -t nat -F"); });
    {
        // Reset here, on the main loop with the NTRIP client, before the
        // thread starts.
        std::lock_guard<std::mutex> g(g_result_lock);
        NET_run_info.mount_detect_state = 0;
        memset(NET_run_info.mount_result, 0, sizeof NET_run_info.mount_result);
        NET_run_info.sourcetable_request = 1;
    }
    auto* w = new MountWait{c->id, false, std::string()};
    int pipe = mg_mkpipe(c->mgr, pcb, w);
    if (pipe < 0) {
        delete w;
        log_e("getMount: no pipe");
        mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"data\":\"time out 30s getMount fail\"}\r\n", 500);
        return;
    }
    web::owe_answer(c);  // up to 30 s of silence that is ours
    try {
        std::thread(thread_function, pipe).detach();
    } catch (const std::exception& e) {
        // The pipe's close answers the requester with the failure.
        log_e("getMount: no thread: %s", e.what());
        close(pipe);
    }
}

}  // namespace web
