// The event manager's own records and the interface between its modules
// (not for the protocol modules, which see net_internal.h, nor for callers,
// which see mg.h). Who does what:
//
//   manager.cpp      the loop: lifetime of the manager, mg_mgr_poll (one
//                    epoll_wait on the manager's set), the Asio core
//                    (name resolution, hand-over)
//   mgr_conn.cpp     connection records: creation, list, close, error
//   mgr_events.cpp   readiness: edges of the epoll set, arming, deferral
//   mgr_io.cpp       bytes: reads into c->recv, writes from c->send
//   mgr_accept.cpp   listeners and accepts
//   mgr_wake.cpp     wake-up listeners (datagrams that only end the wait)
//   mgr_connect.cpp  outgoing connections
//   mgr_tls.cpp      TLS on an outgoing connection (over transport.cpp)
//   mgr_timers.cpp   timers
//   mgr_upkeep.cpp   end of a turn: flush, time-outs, close, memory cap
//
// Only manager.cpp includes Asio; the others reach it through the three
// calls under "Asio core" below.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mg.h"
#include "net_internal.h"

namespace lh_net {

void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

enum class Kind { Stream, TcpListener, Udp, UdpListener, Pipe };

// Where a connection is in its life. Listeners, UDP sockets, pipes and
// accepted connections start Open; outgoing ones go through the first
// three. The public flags is_resolving / is_connecting mirror it.
enum class Phase : uint8_t {
    Resolving,     // outgoing: waiting for the host name
    Connecting,    // outgoing: TCP connect under way
    TlsHandshake,  // outgoing: TCP up, TLS handshake under way
    Open,          // bytes flow (a draining connection is still Open: is_draining says it)
    Lingering,     // an HTTP error answer is written and our side shut: the peer's
                   // bytes are dropped until it closes or kLingerMs pass
    Closed,        // MG_EV_CLOSE has run; memory lives until the turn ends
};

struct Mgr;
struct AsioCore;  // manager.cpp

struct Conn {
    mg_connection c{};
    Mgr* m = nullptr;
    Kind kind = Kind::Stream;
    Phase phase = Phase::Open;
    std::shared_ptr<Conn> self;     // the manager's reference while open
    int fd = -1;                    // in the manager's epoll set while open
    std::unique_ptr<Transport> io;  // streams, once connected
    bool read_armed = false;        // on_readable at the next read edge
    bool write_armed = false;       // on_writable at the next write edge
    bool read_edge = false;         // an edge came while not armed: arming acts at once
    bool write_edge = false;
    bool hup_seen = false;  // the peer's end (or an error) was signalled: read to the end
    bool http_listener = false;
    bool peer_eof = false;      // the peer has ended its sending side
    bool input_paused = false;  // not read while its output is over kOutputPauseBytes
    bool deferred = false;      // in Mgr::deferred: read (or accept) again at resume_at
    uint64_t resume_at = 0;
    uint64_t read_turn = 0;  // turn of the last read: one read per turn
    uint64_t msg_turn = 0;   // turn that msgs counts for
    unsigned msgs = 0;       // messages handed on in msg_turn
    uint64_t last_io = 0;    // last byte read or written (idle time-out)
    uint64_t linger_until = 0;
    bool wake_only = false;   // mg_wake_listen: datagrams are not read, only counted (mgr_wake.cpp)
    unsigned wake_edges = 0;  // edges since its queue was last read
    sockaddr_storage peer{};  // UDP listener: sender of the last datagram
    socklen_t peer_len = 0;
    std::string host;
    bool want_tls = false;
    std::string tls_ca, tls_name;
    bool tls_has_ca = false, tls_has_name = false, tls_system_ca = false;
    ProtoState ps;

    bool closed() const { return phase == Phase::Closed; }
    bool is_accepted_http() const { return c.is_accepted && c.is_http && !c.is_websocket; }

    ~Conn() {
        mg_iobuf_free(&c.recv);
        mg_iobuf_free(&c.send);
    }
};

using ConnPtr = std::shared_ptr<Conn>;

struct Mgr {
    mg_mgr* pub;
    std::unique_ptr<AsioCore> asio;
    mg_connection* tail = nullptr;
    mg_timer* timer_tail = nullptr;
    std::vector<ConnPtr> graveyard;
    std::vector<ConnPtr> snapshot;
    std::vector<ConnPtr> deferred;  // reads and accepts left for a later turn
    std::vector<char> spare_datagram;  // the second datagram of a two-datagram read (mgr_io.cpp)
    int ep = -1;                    // epoll set of every socket, and of wake_fd
    int wake_fd = -1;               // eventfd: another thread posted work
    std::atomic<bool> posted{false};  // work waits in Asio's queue
    unsigned resolving = 0;           // name resolutions under way (their ends are not signalled)
    unsigned long next_id = 1;
    uint64_t turn = 1;
    size_t accepted = 0;  // accepted connections now open
    size_t max_accepted = 0;
    size_t buffered = 0;                // bytes held by all connections' buffers (capacity)
    bool busy = false;                  // work is pending: the next poll does not wait
    bool quiet_turn = false;            // this turn's wait ended without an event
    void (*on_input)(void*) = nullptr;  // mg_mgr_on_input
    void* on_input_arg = nullptr;
    explicit Mgr(mg_mgr* p);
    ~Mgr();
};

inline Conn* K(const mg_connection* c) { return static_cast<Conn*>(c->priv); }
inline Mgr* M(const mg_mgr* m) { return m ? static_cast<Mgr*>(m->priv) : nullptr; }

// ---------------------------------------------------------------- Asio core (manager.cpp)

// Runs fn on the loop thread in this or a later turn (any thread may call).
void post(Mgr* m, std::function<void()> fn);
// Resolves host:port; done runs on the loop thread with the address chosen
// (IPv4 first), or with ok false and the reason.
void resolve(Mgr* m, const std::string& host, unsigned port,
             std::function<void(bool ok, const sockaddr* sa, socklen_t len, const std::string& why)> done);

// ---------------------------------------------------------------- connection records (mgr_conn.cpp)

void set_phase(Conn* k, Phase p);
void set_addr(mg_addr* a, const sockaddr* sa);
void set_local(Conn* k);
ConnPtr new_conn(Mgr* m, Kind kind, mg_event_handler_t fn, void* fn_data);
void append(Mgr* m, Conn* k);     // at the end of the connection list
bool attach_fd(Conn* k, int fd);  // into the epoll set; k->fd = fd

// ---------------------------------------------------------------- readiness (mgr_events.cpp)

// Acts on the readiness events that the loop's epoll_wait returned.
void dispatch_events(const epoll_event* evs, int n);
void defer(const ConnPtr& k, uint64_t resume_at);  // read (accept) again at resume_at; 0: next turn
void arm_read(const ConnPtr& k);
void arm_write(const ConnPtr& k);
void run_deferred(Mgr* m, uint64_t now);
void run_deferred_input(Mgr* m);

// ---------------------------------------------------------------- bytes (mgr_io.cpp)

void deliver(Conn* k, long n);  // new bytes in c->recv: protocol layers, then the handler
void resume_input(Conn* k);     // protocol input the per-turn budget left in c->recv
void read_stream(const ConnPtr& k);
void read_datagrams(const ConnPtr& k);
void flush(const ConnPtr& k);  // writes c->send (and a file being served)
bool output_full(const Conn* k);

// ---------------------------------------------------------------- listeners, outgoing, TLS

void accept_all(const ConnPtr& l);  // mgr_accept.cpp
mg_connection* do_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data, bool http);
void connect_done(const ConnPtr& k);  // mgr_connect.cpp
// host and port of "proto://host:port..."; false without a port (unless allow_zero).
bool host_port(const char* url, std::string* host, unsigned* port, bool allow_zero);
mg_connection* do_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data, bool http);
void start_tls(const ConnPtr& k);  // mgr_tls.cpp
void tls_step(const ConnPtr& k);

// ---------------------------------------------------------------- wake-up listeners (mgr_wake.cpp)

void wake_edge(const ConnPtr& k);        // a datagram came: counted, the queue read now and then
void wake_quiet_turn(const ConnPtr& k);  // a turn without events: unread datagrams are read

// ---------------------------------------------------------------- timers (mgr_timers.cpp)

void run_timers(Mgr* m, uint64_t now);
// Milliseconds until the first timer that is not idle is due, at most limit
// (0 when one is due).
int64_t timers_wait(const mg_mgr* mgr, uint64_t now, int64_t limit);
void free_timers(mg_mgr* mgr);

// ---------------------------------------------------------------- end of a turn (mgr_upkeep.cpp)

void service(const ConnPtr& k, uint64_t now);
void enforce_memory_cap(Mgr* m);

}  // namespace lh_net
