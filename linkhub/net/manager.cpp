// The event manager's loop, on Boost.Asio. Sockets are non-blocking POSIX
// sockets, registered once, edge-triggered, with the manager's own epoll
// set, which Asio waits on as one descriptor (one re-arm per batch of
// events, not one epoll_ctl per read); Asio resolves host names and carries
// hand-overs from other threads (post). Reads and writes go straight
// between the socket and the connection's buffers (mgr_io.cpp), so what a
// handler sees in c->recv / c->send is exactly what is pending. What a
// peer may cost per turn and in memory is bounded by the limits in
// net_limits.h. The modules of the manager are listed in mgr_core.h.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "mgr_core.h"
#include "net_limits.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace lh_net {

struct AsioCore {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::ip::tcp::resolver resolver{io};
    std::unique_ptr<asio::posix::stream_descriptor> ep_sd;  // the epoll set, as Asio waits on it
    bool ep_armed = false;
};

Mgr::Mgr(mg_mgr* p) : pub(p), asio(std::make_unique<AsioCore>()), max_accepted(kMaxAccepted) {}
Mgr::~Mgr() = default;

namespace {
int g_log_level = 0;
}  // namespace

void diag(const char* fmt, ...) {
    if (g_log_level <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "mg: ");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

void post(Mgr* m, std::function<void()> fn) { asio::post(m->asio->io, std::move(fn)); }

void resolve(Mgr* m, const std::string& host, unsigned port,
             std::function<void(bool ok, const sockaddr* sa, socklen_t len, const std::string& why)> done) {
    m->asio->resolver.async_resolve(
        host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
        [done = std::move(done)](const error_code& ec, asio::ip::tcp::resolver::results_type res) {
            if (ec || res.empty()) return done(false, nullptr, 0, ec ? ec.message() : "no address");
            // IPv4 first: the peers of this device are IPv4.
            auto ep = res.begin()->endpoint();
            for (const auto& r : res)
                if (r.endpoint().address().is_v4()) {
                    ep = r.endpoint();
                    break;
                }
            done(true, ep.data(), (socklen_t)ep.size(), std::string());
        });
}

void arm_events(Mgr* m) {
    AsioCore& a = *m->asio;
    if (a.ep_armed || !a.ep_sd) return;
    a.ep_armed = true;
    a.ep_sd->async_wait(asio::posix::stream_descriptor::wait_read, [m](const error_code& ec) {
        m->asio->ep_armed = false;
        if (ec == asio::error::operation_aborted) return;
        dispatch_events(m);
    });
}

}  // namespace lh_net

using namespace lh_net;

void mg_log_set(int level) { g_log_level = level; }

void mg_mgr_init(mg_mgr* mgr) {
    // A peer that resets must give an error, not kill the daemon (OpenSSL
    // writes with write(), which has no MSG_NOSIGNAL).
    signal(SIGPIPE, SIG_IGN);
    mgr->conns = nullptr;
    mgr->timers = nullptr;
    Mgr* m = new Mgr(mgr);
    m->ep = epoll_create1(EPOLL_CLOEXEC);
    if (m->ep >= 0) {
        error_code ec;
        m->asio->ep_sd = std::make_unique<asio::posix::stream_descriptor>(m->asio->io);
        m->asio->ep_sd->assign(m->ep, ec);
        if (ec) m->asio->ep_sd.reset();
    }
    arm_events(m);
    // Keep descriptors for everything that is not an accepted client.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        size_t fds = rl.rlim_cur > kReservedFds ? (size_t)(rl.rlim_cur - kReservedFds) : 1;
        if (fds < m->max_accepted) m->max_accepted = fds;
    }
    mgr->priv = m;
}

void mg_mgr_free(mg_mgr* mgr) {
    Mgr* m = M(mgr);
    if (!m) return;
    AsioCore& a = *m->asio;
    while (mgr->conns) mg_close_conn(mgr->conns);
    a.resolver.cancel();
    for (int i = 0; i < 100000 && a.io.poll_one(); i++) {}
    m->graveyard.clear();
    for (auto& k : m->deferred) k->deferred = false;
    m->deferred.clear();
    if (a.ep_sd) {
        error_code ec;
        a.ep_sd->close(ec);  // closes the epoll set too
        a.ep_sd.reset();
        for (int i = 0; i < 100 && a.io.poll_one(); i++) {}
    } else if (m->ep >= 0) {
        close(m->ep);
    }
    free_timers(mgr);
    mgr->priv = nullptr;
    delete m;
}

void mg_mgr_poll(mg_mgr* mgr, int ms) {
    Mgr* m = M(mgr);
    if (!m) return;
    AsioCore& a = *m->asio;
    m->turn++;
    uint64_t now = mg_millis();
    int64_t wait = ms < 0 ? 0 : ms;
    if (m->busy) wait = 0;
    m->busy = false;
    wait = timers_wait(mgr, now, wait);
    for (auto& k : m->deferred) {
        int64_t d = k->resume_at > now ? (int64_t)(k->resume_at - now) : 0;
        if (d < wait) wait = d;
    }
    if (wait > 0)
        a.io.run_one_for(std::chrono::milliseconds(wait));
    else
        a.io.poll_one();
    for (int i = 0; i < 4096 && a.io.poll_one(); i++) {}
    now = mg_millis();
    run_deferred(m, now);
    run_deferred_input(m);

    if (m->on_input) m->on_input(m->on_input_arg);

    now = mg_millis();
    run_timers(m, now);

    m->snapshot.clear();
    for (mg_connection* c = mgr->conns; c; c = c->next) m->snapshot.push_back(K(c)->self);
    for (auto& k : m->snapshot) call(&k->c, MG_EV_POLL, &now);
    for (auto& k : m->snapshot)
        if (!k->closed()) service(k, now);
    m->snapshot.clear();
    enforce_memory_cap(m);
    m->graveyard.clear();
}

void mg_mgr_on_input(mg_mgr* mgr, void (*fn)(void*), void* arg) {
    Mgr* m = M(mgr);
    if (!m) return;
    m->on_input = fn;
    m->on_input_arg = arg;
}

bool mg_wakeup(mg_mgr* mgr, unsigned long conn_id, const void* buf, size_t len) {
    Mgr* m = M(mgr);
    if (!m) return false;
    std::string data(static_cast<const char*>(buf), buf ? len : 0);
    post(m, [m, conn_id, data = std::move(data)]() {
        for (mg_connection* c = m->pub->conns; c; c = c->next) {
            if (c->id != conn_id) continue;
            mg_str s{data.data(), data.size()};
            call(c, MG_EV_WAKEUP, &s);
            return;
        }
    });
    return true;
}

int mg_mkpipe(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
    Mgr* m = M(mgr);
    if (!m) return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto k = new_conn(m, Kind::Pipe, fn, fn_data);
    if (!attach_fd(k.get(), sv[0])) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    k->io.reset(plain_transport(sv[0]));
    append(m, k.get());
    call(&k->c, MG_EV_OPEN, nullptr);
    if (k->closed()) {
        close(sv[1]);
        return -1;
    }
    arm_read(k);
    return sv[1];
}
