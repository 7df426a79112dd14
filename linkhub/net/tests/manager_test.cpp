// Loopback tests of the event manager's connections, listeners, timers and
// hand-over, each against plain POSIX sockets as the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "mg.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

// Records "<id>:<EVENT>" for every event except POLL/WRITE; echoes nothing.
struct Log {
    std::vector<std::string> events;
    std::map<unsigned long, std::string> data;  // received bytes per connection
    std::string last_error;
    bool echo = false;
    std::vector<std::string> for_id(unsigned long id) const {
        std::vector<std::string> out;
        std::string prefix = std::to_string(id) + ":";
        for (auto& e : events)
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    bool has(unsigned long id, const std::string& ev) const {
        for (auto& e : for_id(id))
            if (e == ev) return true;
        return false;
    }
};

void record(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    auto* log = static_cast<Log*>(fn_data);
    if (ev == MG_EV_POLL || ev == MG_EV_WRITE) return;
    log->events.push_back(std::to_string(c->id) + ":" + ev_name(ev));
    if (ev == MG_EV_ERROR) log->last_error = static_cast<const char*>(ev_data);
    if (ev == MG_EV_READ) {
        log->data[c->id].append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        if (log->echo) mg_send(c, c->recv.buf, c->recv.len);
        c->recv.len = 0;
    }
}

// Files registered in the epoll sets of this process (the "tfd:" lines the
// kernel lists for each set in /proc/self/fdinfo).
int epoll_registrations() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || !strstr(target, "eventpoll")) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        for (std::string line; std::getline(info, line);)
            if (line.compare(0, 4, "tfd:") == 0) n++;
    }
    closedir(d);
    return n;
}

class Net : public ::testing::Test {
protected:
    mg_mgr mgr{};
    Log log;
    void SetUp() override { mg_mgr_init(&mgr); }
    void TearDown() override { mg_mgr_free(&mgr); }
    // Closes everything now, while handler data that lives in the test body
    // still exists (the close events use it), and starts a fresh manager.
    void reset() {
        mg_mgr_free(&mgr);
        mg_mgr_init(&mgr);
    }

    mg_connection* tcp_listener() {
        mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", record, &log);
        EXPECT_NE(l, nullptr);
        return l;
    }
    mg_connection* last_conn() {
        mg_connection* c = mgr.conns;
        while (c && c->next) c = c->next;
        return c;
    }
    std::vector<mg_connection*> conns() {
        std::vector<mg_connection*> v;
        for (mg_connection* c = mgr.conns; c; c = c->next) v.push_back(c);
        return v;
    }
};

TEST_F(Net, TcpListenerAcceptsReadsAndEchoesInCreationOrder) {
    log.echo = true;
    mg_connection* l = tcp_listener();
    ASSERT_TRUE(l->is_listening);
    EXPECT_EQ(log.for_id(l->id), std::vector<std::string>{"OPEN"});
    int a = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] { return conns().size() == 2; }));
    int b = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] { return conns().size() == 3; }));
    auto list = conns();
    EXPECT_EQ(list[0], l);
    EXPECT_TRUE(list[1]->is_accepted && list[2]->is_accepted);
    EXPECT_LT(list[1]->id, list[2]->id);
    EXPECT_EQ(mg_ntohs(list[1]->rem.port) != 0, true);

    ASSERT_EQ(send(a, "hello", 5, 0), 5);
    ASSERT_EQ(send(b, "world!", 6, 0), 6);
    ASSERT_TRUE(
        poll_until(&mgr, [&] { return log.data[list[1]->id] == "hello" && log.data[list[2]->id] == "world!"; }));
    mg_mgr_poll(&mgr, 0);  // write the echoes
    EXPECT_EQ(read_exact(a, 5), "hello");
    EXPECT_EQ(read_exact(b, 6), "world!");
    EXPECT_EQ(log.for_id(list[1]->id), (std::vector<std::string>{"OPEN", "ACCEPT", "READ"}));

    close(a);  // a peer that goes away closes its connection
    unsigned long aid = list[1]->id;
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.has(aid, "CLOSE"); }));
    EXPECT_EQ(conns().size(), 2u);
    close(b);
}

TEST_F(Net, OutgoingConnectionsReportEachOutcome) {
    mg_connection* l = tcp_listener();
    struct Case {
        std::string url;
        std::vector<std::string> expect;
    } cases[] = {
        {"tcp://127.0.0.1:" + std::to_string(port_of(l)), {"OPEN", "RESOLVE", "CONNECT"}},
        {"tcp://localhost:" + std::to_string(port_of(l)), {"OPEN", "RESOLVE", "CONNECT"}},
        {"tcp://127.0.0.1:" + std::to_string(closed_port()), {"OPEN", "RESOLVE", "ERROR", "CLOSE"}},
        {"tcp://no-such-host.invalid:2101", {"OPEN", "ERROR", "CLOSE"}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        log.events.clear();
        mg_connection* c = mg_connect(&mgr, tc.url.c_str(), record, &log);
        ASSERT_NE(c, nullptr);
        unsigned long id = c->id;
        EXPECT_TRUE(c->is_client);
        EXPECT_EQ(log.for_id(id), std::vector<std::string>{"OPEN"});  // OPEN runs inside mg_connect
        ASSERT_TRUE(poll_until(&mgr, [&] { return log.for_id(id).size() >= tc.expect.size(); }));
        mg_mgr_poll(&mgr, 0);
        EXPECT_EQ(log.for_id(id), tc.expect);
        if (tc.expect.back() == "CONNECT") mg_close_conn(c);
    }
    for (const char* bad : {"foo://1.2.3.4:5", "tcp://", "tcp://host", "udp://1.2.3.4:99999"})
        EXPECT_EQ(mg_connect(&mgr, bad, record, &log), nullptr) << bad;
}

TEST_F(Net, UdpListenerAnswersTheLastSender) {
    mg_connection* l = mg_listen(&mgr, "udp://127.0.0.1:0", record, &log);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->is_udp && l->is_listening);
    EXPECT_FALSE(mg_send(l, "x", 1));  // nobody to answer yet
    uint16_t pa, pb;
    int a = udp_socket(&pa), b = udp_socket(&pb);
    sockaddr_in to = loopback(port_of(l));
    sendto(a, "from-a", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.data[l->id] == "from-a"; }));
    EXPECT_EQ(mg_ntohs(l->rem.port), pa);
    EXPECT_TRUE(mg_send(l, "to-a", 4));
    char buf[64];
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 4);
    sendto(b, "from-b", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.data[l->id] == "from-afrom-b"; }));
    EXPECT_EQ(mg_ntohs(l->rem.port), pb);
    EXPECT_TRUE(mg_send(l, "to-b", 4));
    EXPECT_EQ(recv(b, buf, sizeof buf, 0), 4);
    set_timeout(a, 100);
    EXPECT_LT(recv(a, buf, sizeof buf, 0), 0);  // a got nothing more
    // Each sender can still be answered by its address, from the listener's port.
    mg_addr addr_a{};
    addr_a.port = mg_htons(pa);
    const uint8_t lo[4] = {127, 0, 0, 1};
    std::memcpy(addr_a.ip, lo, 4);
    EXPECT_TRUE(mg_send_to(l, &addr_a, "again-a", 7));
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    EXPECT_EQ(recvfrom(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 7);
    EXPECT_EQ(std::string(buf, 7), "again-a");
    EXPECT_EQ(ntohs(from.sin_port), port_of(l));
    set_timeout(b, 100);
    EXPECT_LT(recv(b, buf, sizeof buf, 0), 0);
    EXPECT_FALSE(mg_send_to(nullptr, &addr_a, "x", 1));
    close(a);
    close(b);
}

// A local datagram listener (how another process wakes the loop): a socket
// left at the path by an earlier run is replaced, any other file is not.
TEST_F(Net, LocalDatagramListenerReceivesFromOtherSocketsAndReplacesAStaleSocket) {
    char dir[] = "/tmp/mg_unix_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/wake", file = std::string(dir) + "/file";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(stale);  // its file stays, as after a crash
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    EXPECT_EQ(mg_listen(&mgr, ("unix://" + file).c_str(), record, &log), nullptr);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);  // not removed
    mg_connection* l = mg_listen(&mgr, ("unix://" + path).c_str(), record, &log);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->is_listening && l->is_udp);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sendto(s, "wake", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sendto(s, "up", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.data[l->id] == "wakeup"; }));
    close(s);
    reset();
    unlink(path.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

// A wake-up listener: every datagram ends the wait it comes in (or the
// next one), even when several come between two waits, and the socket's
// small queue never fills although nothing is read per wake-up. When it
// did fill anyway (wake-ups lost), a wait that ends without an event reads
// it empty, and the next datagram wakes the loop again.
TEST_F(Net, WakeListenerEndsEachWaitAndKeepsItsQueueFromFilling) {
    using Clock = std::chrono::steady_clock;
    char dir[] = "/tmp/mg_wake_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/wake";
    mg_connection* l = mg_wake_listen(&mgr, path.c_str());
    ASSERT_NE(l, nullptr);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto poll_ms = [&](int wait_ms) {
        auto t0 = Clock::now();
        mg_mgr_poll(&mgr, wait_ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    EXPECT_GE(poll_ms(300), 250);  // nothing else ends a wait here

    for (int per_wait : {1, 2, 3}) {
        for (int round = 0; round < 40; round++) {
            for (int i = 0; i < per_wait; i++)
                ASSERT_EQ(send(s, "w", 1, 0), 1) << per_wait << " a wait, round " << round << ": " << strerror(errno);
            ASSERT_LT(poll_ms(5000), 2500) << per_wait << " a wait, round " << round;
        }
    }

    // The queue filled behind the loop's back: the sends that find it full
    // are lost. The wait after the flood's edge ends by its time-out, and
    // the queue is read then at the latest; a datagram wakes the loop
    // again. (Three times: whatever the count of edges was, at least one
    // flood comes before the third edge, so the quiet turn must read it.)
    for (int flood = 0; flood < 3; flood++) {
        int queued = 0;
        while (send(s, "w", 1, 0) == 1) queued++;
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        EXPECT_GT(queued, 0);
        poll_ms(100);
        EXPECT_GE(poll_ms(300), 250);
        ASSERT_EQ(send(s, "w", 1, 0), 1) << "flood " << flood << ": " << strerror(errno);
        EXPECT_LT(poll_ms(5000), 2500);
    }
    EXPECT_EQ(log.data[l->id], "");  // no events for what they carried
    close(s);
    reset();
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(Net, UdpClientSendsOneDatagramPerCall) {
    uint16_t pp;
    int peer = udp_socket(&pp);
    std::string url = "udp://127.0.0.1:" + std::to_string(pp);
    mg_connection* c = mg_connect(&mgr, url.c_str(), record, &log);
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.has(id, "CONNECT"); }));
    EXPECT_EQ(log.for_id(id), (std::vector<std::string>{"OPEN", "RESOLVE", "CONNECT"}));
    std::string big(20000, 'z');
    EXPECT_TRUE(mg_send(c, "one", 3));
    EXPECT_TRUE(mg_send(c, big.data(), big.size()));
    EXPECT_TRUE(mg_send(c, "three", 5));
    static char buf[70000];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    EXPECT_EQ(recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 3);
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 20000);
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 5);
    sendto(peer, "reply", 5, 0, reinterpret_cast<sockaddr*>(&from), fl);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.data[id] == "reply"; }));
    close(peer);
}

TEST_F(Net, UdpClientReadsOnPastARefusedDatagram) {
    // The refusal of a datagram (ICMP) waits in the socket ahead of the
    // datagrams that came after it: they are read in the same turn.
    const uint16_t port = closed_port();
    mg_connection* c = mg_connect(&mgr, ("udp://127.0.0.1:" + std::to_string(port)).c_str(), record, &log);
    ASSERT_NE(c, nullptr);
    const unsigned long id = c->id;
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.has(id, "CONNECT"); }));
    ASSERT_TRUE(mg_send(c, "x", 1));  // refused: nobody listens yet
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in pa = loopback(port), ca = loopback(port_of(c));
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
    sendto(peer, "late", 4, 0, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
    EXPECT_TRUE(poll_until(&mgr, [&] { return log.data[id] == "late"; }, 1000));
    sendto(peer, "+next", 5, 0, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
    EXPECT_TRUE(poll_until(&mgr, [&] { return log.data[id] == "late+next"; }));
    EXPECT_FALSE(log.has(id, "ERROR"));
    close(peer);
}

TEST_F(Net, ADatagramSentDoesNotWakeTheNextPollAndOneReceivedKeepsTheBuffer) {
    // A datagram goes out at once; the room it leaves in the socket when it
    // is gone is no event: the next poll sleeps its whole time, and a
    // datagram that comes in still ends it at once.
    uint16_t pc, pl;
    int to_client = udp_socket(&pc), to_listener = udp_socket(&pl);
    mg_connection* c = mg_connect(&mgr, ("udp://127.0.0.1:" + std::to_string(pc)).c_str(), record, &log);
    mg_connection* l = mg_listen(&mgr, "udp://127.0.0.1:0", record, &log);
    ASSERT_TRUE(c && l);
    const unsigned long cid = c->id, lid = l->id;
    sockaddr_in la = loopback(port_of(l));
    sendto(to_listener, "hi", 2, 0, reinterpret_cast<sockaddr*>(&la), sizeof la);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.has(cid, "CONNECT") && log.data[lid] == "hi"; }));
    mg_mgr_poll(&mgr, 0);
    char buf[16];
    for (int round = 0; round < 2; ++round) {
        for (auto [conn, peer] : {std::pair{c, to_client}, std::pair{l, to_listener}}) {
            ASSERT_TRUE(mg_send(conn, "tick", 4));
            const uint64_t t0 = mg_millis();
            mg_mgr_poll(&mgr, 300);
            EXPECT_GE(mg_millis() - t0, 290u) << "round " << round << (conn == c ? ", client" : ", listener");
            EXPECT_EQ(recv(peer, buf, sizeof buf, MSG_DONTWAIT), 4);
        }
    }
    sockaddr_in ca = loopback(port_of(c));
    sendto(to_client, "back", 4, 0, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
    const uint64_t t0 = mg_millis();
    mg_mgr_poll(&mgr, 1000);
    EXPECT_LT(mg_millis() - t0, 500u);
    EXPECT_EQ(log.data[cid], "back");
    // A socket that has just received keeps its buffer for the next
    // datagram (it is not allocated again for each one).
    EXPECT_GT(c->recv.size, 0u);
    close(to_client);
    close(to_listener);
}

TEST_F(Net, DrainingWritesEverythingQueuedThenCloses) {
    struct Drain {
        std::string payload;
        bool closed = false;
    } d;
    for (size_t i = 0; i < 8u << 20; i++) d.payload.push_back((char)('a' + i % 23));
    auto fn = [](mg_connection* c, int ev, void*, void* fd) {
        auto* d = static_cast<Drain*>(fd);
        if (ev == MG_EV_ACCEPT) {
            mg_send(c, d->payload.data(), d->payload.size() / 2);
            mg_send(c, d->payload.data() + d->payload.size() / 2, d->payload.size() - d->payload.size() / 2);
            c->is_draining = 1;
        }
        if (ev == MG_EV_CLOSE && c->is_accepted) d->closed = true;
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &d);
    ASSERT_NE(l, nullptr);
    int s = tcp_client(port_of(l));
    std::string got;
    std::atomic<bool> eof{false};
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        eof = true;
    });
    bool ok = poll_until(
        &mgr, [&] { return d.closed && eof.load(); }, 20000);
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.size(), d.payload.size());
    EXPECT_TRUE(got == d.payload);
    close(s);
    reset();
}

// A refused request from a client that has already ended its sending side
// (sent, then shut down writing): the answer is written and the connection
// closes at once, instead of waiting out the grace time for more input
// that cannot come.
TEST_F(Net, RefusedRequestOfAClientThatStoppedSendingClosesAtOnce) {
    bool closed = false;
    auto fn = [](mg_connection* c, int ev, void*, void* fd) {
        if (ev == MG_EV_CLOSE && c->is_accepted) *static_cast<bool*>(fd) = true;
    };
    mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", fn, &closed);
    ASSERT_NE(l, nullptr);
    int s = tcp_client(port_of(l));
    ASSERT_GE(s, 0);
    const char bad[] = "GET / HTTP/1.1\r\nNo colon here\r\n\r\n";
    ASSERT_EQ(send(s, bad, sizeof bad - 1, 0), (ssize_t)(sizeof bad - 1));
    shutdown(s, SHUT_WR);
    EXPECT_TRUE(poll_until(
        &mgr, [&] { return closed; }, 1000));     // the grace time is 2 s
    std::string answer = read_exact(s, 1 << 16);  // up to the server's end
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    close(s);
    reset();
}

TEST_F(Net, CloseRunsTheCloseEventBeforeReturning) {
    struct Order {
        std::vector<std::string> seq;
        mg_connection* other = nullptr;
    } o;
    auto fn = [](mg_connection* c, int ev, void*, void* fd) {
        auto* o = static_cast<Order*>(fd);
        if (ev == MG_EV_CLOSE) o->seq.push_back("close " + std::to_string(c->id));
        if (ev == MG_EV_READ && c->is_accepted) {
            o->seq.push_back("read " + std::to_string(c->id));
            if (o->other && o->other != c) {
                mg_close_conn(o->other);  // another connection, from this handler
                o->seq.push_back("closed other");
                o->other = nullptr;
            }
            mg_close_conn(c);  // itself, from its own handler
            o->seq.push_back("after close");
            mg_close_conn(c);  // a second close does nothing
            EXPECT_FALSE(mg_send(c, "x", 1));
        }
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &o);
    int a = tcp_client(port_of(l));
    int b = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] {
        int n = 0;
        for (mg_connection* c = mgr.conns; c; c = c->next) n++;
        return n == 3;
    }));
    mg_connection* ca = mgr.conns->next;
    mg_connection* cb = ca->next;
    unsigned long ida = ca->id, idb = cb->id;
    o.other = cb;
    send(a, "x", 1, 0);
    ASSERT_TRUE(poll_until(&mgr, [&] { return !o.seq.empty() && o.seq.back() == "after close"; }));
    std::vector<std::string> want = {"read " + std::to_string(ida), "close " + std::to_string(idb), "closed other",
                                     "close " + std::to_string(ida), "after close"};
    EXPECT_EQ(o.seq, want);
    EXPECT_EQ(mgr.conns, l);
    EXPECT_EQ(l->next, nullptr);
    // Both peers see the connection end.
    char ch;
    EXPECT_EQ(recv(a, &ch, 1, 0), 0);
    EXPECT_EQ(recv(b, &ch, 1, 0), 0);
    close(a);
    close(b);
    reset();
}

TEST_F(Net, AClosedConnectionLeavesThePollEvenWhileAnotherProcessHoldsItsSocket) {
    // A shell command another thread is starting holds a copy of every
    // descriptor until its exec. A connection closed in that moment must
    // still leave the epoll set: an event of its socket afterwards would
    // name the connection after its memory was freed.
    log.echo = true;
    mg_connection* l = tcp_listener();
    int a = tcp_client(port_of(l));
    int b = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] { return conns().size() == 3; }));
    mg_connection* ca = conns()[1];
    mg_connection* cb = conns()[2];
    const int registered = epoll_registrations();
    ASSERT_GT(registered, 0);
    pid_t child = fork();
    if (child == 0) {
        // Holds the sockets, as a child before its exec does; it lets go of
        // the test's output and ends with the test at the latest.
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(20);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    mg_close_conn(ca);
    EXPECT_EQ(epoll_registrations(), registered - 1);
    mg_mgr_poll(&mgr, 0);  // the turn ends: the closed connection's memory goes
    // Its socket, still open in the child, gets data and then its peer's close.
    ASSERT_EQ(send(a, "late", 4, 0), 4);
    close(a);
    // The next turns see nothing of it, and the other connection still works.
    ASSERT_EQ(send(b, "ping", 4, 0), 4);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.data[cb->id] == "ping"; }));
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(read_exact(b, 4), "ping");
    for (int i = 0; i < 3; i++) mg_mgr_poll(&mgr, 10);
    EXPECT_EQ(conns().size(), 2u);
    // The next connection (it may get the closed one's descriptor number) is
    // served as usual.
    int c = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] { return conns().size() == 3; }));
    mg_connection* cc = conns()[2];
    ASSERT_EQ(send(c, "next", 4, 0), 4);
    ASSERT_TRUE(poll_until(&mgr, [&] { return log.data[cc->id] == "next"; }));
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(read_exact(c, 4), "next");
    close(c);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(b);
}

TEST_F(Net, ClosingFlagClosesAtTheEndOfThePollWithoutWriting) {
    mg_connection* l = tcp_listener();
    int a = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] { return l->next != nullptr; }));
    mg_connection* c = l->next;
    unsigned long id = c->id;
    mg_send(c, "never", 5);
    c->is_closing = 1;
    mg_mgr_poll(&mgr, 0);
    EXPECT_TRUE(log.has(id, "CLOSE"));
    char buf[8];
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 0);
    close(a);
}

TEST_F(Net, RawConnectionThatFillsTheReceiveLimitGetsAnError) {
    // The handler never consumes: the buffer fills to the limit.
    auto fn = [](mg_connection* c, int ev, void* ev_data, void* fd) {
        auto* log = static_cast<Log*>(fd);
        if (ev == MG_EV_ERROR) log->last_error = static_cast<const char*>(ev_data);
        if (ev == MG_EV_CLOSE && c->is_accepted) log->events.push_back("CLOSE");
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &log);
    int s = tcp_client(port_of(l));
    std::thread writer([&] {
        std::string chunk(1 << 20, 'q');
        for (int i = 0; i < 30; i++)
            if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    });
    bool ok = poll_until(
        &mgr, [&] { return !log.events.empty(); }, 30000);
    shutdown(s, SHUT_RDWR);
    writer.join();
    close(s);
    ASSERT_TRUE(ok);
    EXPECT_NE(log.last_error.find("receive buffer full"), std::string::npos) << log.last_error;
}

TEST_F(Net, HeldConnectionIsNotReadSoItsPeerWaitsAndLosesNothing) {
    // The owner holds the connection while it cannot pass bytes on: the
    // receive buffer stops growing and the writer's TCP window closes;
    // released, everything arrives in order.
    struct Hold {
        mg_connection* c = nullptr;
        std::string got;
    } h;
    auto fn = [](mg_connection* c, int ev, void*, void* fd) {
        auto* h = static_cast<Hold*>(fd);
        if (ev == MG_EV_ACCEPT) h->c = c;
        if (ev == MG_EV_READ && c->is_accepted) c->is_read_held = 1;  // takes nothing yet
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &h);
    int s = tcp_client(port_of(l));
    std::string data(8u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        while (written < data.size()) {
            ssize_t n = send(s, data.data() + written, data.size() - written, MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(poll_until(&mgr, [&] { return h.c && h.c->recv.len > 0; }));
    const size_t held = h.c->recv.len;
    for (int i = 0; i < 50; ++i) mg_mgr_poll(&mgr, 10);
    EXPECT_EQ(h.c->recv.len, held);       // not read while held
    EXPECT_LT(written.load(), data.size());  // the writer waits
    while (h.got.size() < data.size()) {
        ASSERT_TRUE(poll_until(&mgr, [&] {
            h.c->is_read_held = 0;  // released: the handler holds it again at its next read
            return h.c->recv.len > 0;
        }));
        h.got.append(reinterpret_cast<char*>(h.c->recv.buf), h.c->recv.len);
        h.c->recv.len = 0;
    }
    writer.join();
    close(s);
    EXPECT_TRUE(h.got == data);
}

TEST_F(Net, TimersRunAtRegistrationNeverEarlyAndCanBeRemoved) {
    struct T {
        mg_mgr* mgr = nullptr;
        std::vector<uint64_t> ticks;
        int once = 0;
        int self_removing = 0;
        mg_timer* me = nullptr;
    } t;
    t.mgr = &mgr;
    uint64_t start = mg_millis();
    mg_timer_add(
        &mgr, 50, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, [](void* a) { static_cast<T*>(a)->ticks.push_back(mg_millis()); },
        &t);
    mg_timer_add(
        &mgr, 30, MG_TIMER_ONCE, [](void* a) { static_cast<T*>(a)->once++; }, &t);
    t.me = mg_timer_add(
        &mgr, 20, MG_TIMER_REPEAT,
        [](void* a) {
            auto* t = static_cast<T*>(a);
            if (++t->self_removing == 2) mg_timer_free(t->mgr, t->me);
        },
        &t);
    EXPECT_TRUE(t.ticks.empty());  // not inside mg_timer_add
    mg_mgr_poll(&mgr, 0);
    ASSERT_EQ(t.ticks.size(), 1u);  // first poll runs it
    // A single long poll returns for the next due timer.
    mg_mgr_poll(&mgr, 5000);
    EXPECT_LT(mg_millis() - start, 4000u);
    while (mg_millis() - start < 600) mg_mgr_poll(&mgr, 200);
    ASSERT_GE(t.ticks.size(), 3u);
    // Ticks keep the phase of the registration, not of the first poll (which
    // a slow machine runs late): the i-th is never before start + 50 i.
    for (size_t i = 1; i < t.ticks.size(); i++) EXPECT_GE(t.ticks[i], start + 50 * i) << i;
    EXPECT_EQ(t.once, 1);
    EXPECT_EQ(t.self_removing, 2);
}

TEST_F(Net, IdleTimersDoNotWakeTheLoopButRunWhenItTurns) {
    struct T {
        bool idle = true;
        int ticks = 0;
    } t;
    mg_timer* timer = mg_timer_add(
        &mgr, 20, MG_TIMER_REPEAT, [](void* a) { static_cast<T*>(a)->ticks++; }, &t);
    mg_timer_idle_when(timer, [](void*) { return true; });
    mg_timer_idle_when(timer, nullptr);  // taken back: due as any timer
    uint64_t t0 = mg_millis();
    mg_mgr_poll(&mgr, 1000);
    EXPECT_LT(mg_millis() - t0, 500u);
    EXPECT_EQ(t.ticks, 1);

    // Idle: the poll waits its whole time (nothing else is due), then the
    // timer, overdue, runs once in it.
    static T* s = &t;
    mg_timer_idle_when(timer, [](void*) { return s->idle; });
    t0 = mg_millis();
    mg_mgr_poll(&mgr, 300);
    EXPECT_GE(mg_millis() - t0, 290u);
    EXPECT_EQ(t.ticks, 2);

    // Not idle any more (a handler changed what the tick looks at): the
    // next poll ends for its tick.
    t.idle = false;
    t0 = mg_millis();
    mg_mgr_poll(&mgr, 1000);
    EXPECT_LT(mg_millis() - t0, 500u);
    EXPECT_EQ(t.ticks, 3);
    mg_timer_free(&mgr, timer);
    mg_mgr_poll(&mgr, 0);
}

TEST_F(Net, AWakeupFromAnotherThreadEndsALongPoll) {
    std::string got;
    auto fn = [](mg_connection*, int ev, void* ev_data, void* fd) {
        if (ev == MG_EV_WAKEUP) *static_cast<std::string*>(fd) = static_cast<mg_str*>(ev_data)->view();
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &got);
    const unsigned long id = l->id;
    mg_mgr_poll(&mgr, 0);
    for (int round = 0; round < 3; ++round) {  // also after the first hand-over was taken
        std::thread worker([&] {
            usleep(50 * 1000);
            mg_wakeup(&mgr, id, "now", 3);
        });
        const uint64_t t0 = mg_millis();
        mg_mgr_poll(&mgr, 10000);
        if (got.empty()) mg_mgr_poll(&mgr, 0);
        worker.join();
        EXPECT_LT(mg_millis() - t0, 5000u) << round;
        EXPECT_EQ(got, "now") << round;
        got.clear();
    }
    reset();
}

TEST_F(Net, WorkerThreadsHandOverThroughWakeupAndPipe) {
    struct W {
        std::string wake, piped;
        bool pipe_closed = false;
    } w;
    auto fn = [](mg_connection* c, int ev, void* ev_data, void* fd) {
        auto* w = static_cast<W*>(fd);
        if (ev == MG_EV_WAKEUP) w->wake = static_cast<mg_str*>(ev_data)->view();
        if (ev == MG_EV_READ) {
            w->piped += "[" + std::string(reinterpret_cast<char*>(c->recv.buf), c->recv.len) + "]";
            c->recv.len = 0;
        }
        if (ev == MG_EV_CLOSE) w->pipe_closed = true;
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &w);
    unsigned long id = l->id;
    int fd = mg_mkpipe(&mgr, fn, &w);
    ASSERT_GE(fd, 0);
    std::thread worker([&] {
        mg_wakeup(&mgr, id, "result-1", 8);
        send(fd, "first", 5, MSG_NOSIGNAL);
        send(fd, "second", 6, MSG_NOSIGNAL);
        close(fd);
    });
    bool ok = poll_until(&mgr, [&] { return w.pipe_closed && !w.wake.empty(); });
    worker.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(w.wake, "result-1");
    EXPECT_EQ(w.piped, "[first][second]");
    // A wake-up for a connection that is gone is dropped quietly.
    EXPECT_TRUE(mg_wakeup(&mgr, 999999, "x", 1));
    mg_mgr_poll(&mgr, 0);
    reset();
}

TEST_F(Net, PollReturnsOnTheFirstEventAndEveryConnectionGetsPoll) {
    struct P {
        std::map<unsigned long, int> polls;
        bool accepted = false;
    } p;
    auto fn = [](mg_connection* c, int ev, void*, void* fd) {
        auto* p = static_cast<P*>(fd);
        if (ev == MG_EV_POLL) p->polls[c->id]++;
        if (ev == MG_EV_ACCEPT) p->accepted = true;
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &p);
    std::thread client([&] {
        usleep(100 * 1000);
        int s = tcp_client(port_of(l));
        usleep(200 * 1000);
        close(s);
    });
    uint64_t t0 = mg_millis();
    while (!p.accepted && mg_millis() - t0 < 8000) mg_mgr_poll(&mgr, 8000);
    uint64_t took = mg_millis() - t0;
    EXPECT_TRUE(p.accepted);
    EXPECT_LT(took, 8000u);  // it did not sit out the whole wait
    ASSERT_NE(l->next, nullptr);
    unsigned long accepted = l->next->id;
    EXPECT_EQ(p.polls[accepted], 1);  // polled in the turn that accepted it
    mg_mgr_poll(&mgr, 0);
    EXPECT_GE(p.polls[l->id], 2);
    EXPECT_GE(p.polls[accepted], 1);
    client.join();
    reset();
}

TEST_F(Net, FreeingTheManagerClosesEveryConnection) {
    mg_connection* l = tcp_listener();
    int a = tcp_client(port_of(l));
    ASSERT_TRUE(poll_until(&mgr, [&] { return l->next != nullptr; }));
    unsigned long ida = l->next->id, idl = l->id;
    mg_mgr_free(&mgr);
    EXPECT_TRUE(log.has(ida, "CLOSE"));
    EXPECT_TRUE(log.has(idl, "CLOSE"));
    mg_mgr_init(&mgr);  // TearDown frees it again
    close(a);
}

TEST_F(Net, ListenerOnABusyPortFails) {
    mg_connection* l = tcp_listener();
    std::string url = "tcp://127.0.0.1:" + std::to_string(port_of(l));
    size_t before = log.events.size();
    EXPECT_EQ(mg_listen(&mgr, url.c_str(), record, &log), nullptr);
    EXPECT_EQ(log.events.size(), before);  // no events for a listener that never was
    EXPECT_EQ(mg_listen(&mgr, "tcp://not-an-address:1", record, &log), nullptr);
}

}  // namespace
