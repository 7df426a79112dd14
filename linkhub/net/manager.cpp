// The event manager's loop. Sockets are non-blocking POSIX sockets,
// registered once, edge-triggered, with the manager's own epoll set, and a
// turn waits with one epoll_wait on it (no re-arm, no second set). Boost.Asio
// resolves host names and carries hand-overs (post): its queue is run only
// in a turn that has work for it, which an eventfd in the set signals when
// another thread posted. Reads and writes go straight
// between the socket and the connection's buffers (mgr_io.cpp), so what a
// handler sees in c->recv / c->send is exactly what is pending. What a
// peer may cost per turn and in memory is bounded by the limits in
// net_limits.h. The modules of the manager are listed in mgr_core.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "mgr_core.h"
#include "net_limits.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace lh_net {

struct AsioCore {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::ip::tcp::resolver resolver{io};
    std::thread::id loop_thread = std::this_thread::get_id();
};

// While a name is being resolved the loop looks at Asio's queue this often
// (the resolver's thread hands its answer to Asio, which cannot wake us).
constexpr int64_t kResolvePollMs = 10;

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

void post(Mgr* m, std::function<void()> fn) {
    asio::post(m->asio->io, std::move(fn));
    const bool was = m->posted.exchange(true);
    if (!was && std::this_thread::get_id() != m->asio->loop_thread && m->wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t w = write(m->wake_fd, &one, sizeof one);
        (void)w;  // a full counter still wakes the loop
    }
}

void resolve(Mgr* m, const std::string& host, unsigned port,
             std::function<void(bool ok, const sockaddr* sa, socklen_t len, const std::string& why)> done) {
    // An address needs no resolver: it is answered in the next turn, as
    // soon as a resolver's answer would have been.
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    }
    if (len) {
        return post(m, [ss, len, done = std::move(done)] {
            done(true, reinterpret_cast<const sockaddr*>(&ss), len, std::string());
        });
    }
    m->resolving++;
    m->asio->resolver.async_resolve(
        host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
        [m, done = std::move(done)](const error_code& ec, asio::ip::tcp::resolver::results_type res) {
            m->resolving--;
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

// Runs what waits in Asio's queue (hand-overs, resolutions, acts on edges
// that came while not armed); a bounded number, so a handler that posts
// again cannot hold the turn.
void run_posted(Mgr* m) {
    AsioCore& a = *m->asio;
    if (!m->posted.exchange(false) && m->resolving == 0) return;
    for (int i = 0; i < 4096 && a.io.poll_one(); i++) {}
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
    m->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m->ep >= 0 && m->wake_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;  // level: read when it fires
        ev.data.ptr = nullptr;
        epoll_ctl(m->ep, EPOLL_CTL_ADD, m->wake_fd, &ev);
    }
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
    if (m->ep >= 0) close(m->ep);
    if (m->wake_fd >= 0) close(m->wake_fd);
    free_timers(mgr);
    mgr->priv = nullptr;
    delete m;
}

void mg_mgr_poll(mg_mgr* mgr, int ms) {
    Mgr* m = M(mgr);
    if (!m) return;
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
    if (m->posted.load()) wait = 0;
    if (m->resolving && wait > kResolvePollMs) wait = kResolvePollMs;
    epoll_event evs[128];
    int n = 0;
    if (m->ep >= 0) {
        n = epoll_wait(m->ep, evs, 128, static_cast<int>(wait));
    } else if (wait > 0) {
        poll(nullptr, 0, static_cast<int>(wait));  // no epoll set: at least no spinning
    }
    for (int i = 0; i < n; i++) {
        if (evs[i].data.ptr) continue;
        uint64_t count;  // the hand-over's eventfd (the poster has set m->posted)
        while (read(m->wake_fd, &count, sizeof count) > 0) {}
    }
    m->quiet_turn = n <= 0;
    dispatch_events(evs, n > 0 ? n : 0);
    run_posted(m);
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
