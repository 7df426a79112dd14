// Event manager benchmarks; each mode prints its figures.
//   lh_net_bench poll          wake-up latency of mg_mgr_poll(200) and its idle return time
//   lh_net_bench push          TCP push of 20 KB ring pieces on every POLL, MB/s at the reader
//   lh_net_bench ws            the same as WebSocket binary frames
//   lh_net_bench idle [sec]    CPU use with the daemon's link timers and nothing connected
//   lh_net_bench http [sec]    HTTP server for wrk; prints "PORT <n>" first
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mg.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// ---- poll latency

int bench_poll() {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct S {
        bool got = false;
    } s;
    auto fn = [](mg_connection* c, int ev, void*, void* d) {
        if (ev == MG_EV_READ) {
            static_cast<S*>(d)->got = true;
            c->recv.len = 0;
        }
    };
    mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", fn, &s);
    int fd = connect_loopback(mg_ntohs(l->loc.port));
    while (!l->next) mg_mgr_poll(&mgr, 10);

    std::vector<double> lat;
    std::atomic<int64_t> sent_at{0};
    std::atomic<bool> go{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; i++) {
            while (!go.exchange(false)) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + rand() % 20));
            sent_at = Clock::now().time_since_epoch().count();
            (void)!write(fd, "x", 1);
        }
    });
    for (int i = 0; i < 300; i++) {
        s.got = false;
        go = true;
        while (!s.got) mg_mgr_poll(&mgr, 200);
        auto back = Clock::now().time_since_epoch().count();
        lat.push_back((double)(back - sent_at.load()) / 1e6);
    }
    writer.join();

    std::vector<double> idle;
    for (int i = 0; i < 15; i++) {
        auto t = Clock::now();
        mg_mgr_poll(&mgr, 200);
        idle.push_back(ms_since(t));
    }
    printf("poll(200) wake-up after an event: median %.3f ms, p99 %.3f ms, max %.3f ms (300 events)\n", pct(lat, 0.5),
           pct(lat, 0.99), pct(lat, 1.0));
    printf("poll(200) when idle: min %.1f ms, median %.1f ms, max %.1f ms (15 calls)\n", pct(idle, 0), pct(idle, 0.5),
           pct(idle, 1.0));
    close(fd);
    mg_mgr_free(&mgr);
    return 0;
}

// ---- push throughput: a producer ring read in 20 KB pieces on every POLL

constexpr size_t kRing = 20480 * 8;
constexpr size_t kPiece = 20480;
constexpr size_t kHighWater = 256 * 1024;  // a real producer is slower; keep the queue bounded

struct Push {
    bool ws = false;
    std::vector<char> ring;
    size_t cursor = 0;
    mg_connection* peer = nullptr;
};

void push_piece(Push* p, mg_connection* c) {
    if (c->send.len >= kHighWater) return;
    const char* piece = p->ring.data() + p->cursor;
    if (p->ws)
        mg_ws_send(c, piece, kPiece, WEBSOCKET_OP_BINARY);
    else
        mg_send(c, piece, kPiece);
    p->cursor = (p->cursor + kPiece) % kRing;
}

void push_fn(mg_connection* c, int ev, void* ev_data, void* d) {
    auto* p = static_cast<Push*>(d);
    if (ev == MG_EV_ACCEPT) p->peer = c;
    if (ev == MG_EV_HTTP_MSG) mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), nullptr);
    if (ev == MG_EV_POLL && c == p->peer && (!p->ws || c->is_websocket)) push_piece(p, c);
    if (ev == MG_EV_READ) c->recv.len = 0;
    if (ev == MG_EV_CLOSE && c == p->peer) p->peer = nullptr;
}

int bench_push(bool ws) {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    Push p;
    p.ws = ws;
    p.ring.resize(kRing);
    for (size_t i = 0; i < kRing; i++) p.ring[i] = (char)i;
    mg_connection* l = ws ? mg_http_listen(&mgr, "http://127.0.0.1:0", push_fn, &p)
                          : mg_listen(&mgr, "tcp://127.0.0.1:0", push_fn, &p);
    uint16_t port = mg_ntohs(l->loc.port);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    double seconds = 0;
    std::thread reader([&] {
        int fd = connect_loopback(port);
        if (ws) {
            const char* req =
                "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            (void)!write(fd, req, strlen(req));
        }
        static char buf[1 << 20];
        // Warm up, then count for 3 s.
        auto t0 = Clock::now();
        while (ms_since(t0) < 300) (void)!read(fd, buf, sizeof buf);
        auto t1 = Clock::now();
        uint64_t n = 0;
        while (ms_since(t1) < 3000) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) break;
            n += (uint64_t)r;
        }
        seconds = ms_since(t1) / 1000.0;
        bytes = n;
        stop = true;
        close(fd);
    });
    while (!stop) mg_mgr_poll(&mgr, 200);
    reader.join();
    printf("%s push, 20 KB pieces per POLL over loopback: %.1f MB/s\n", ws ? "WebSocket binary frame" : "TCP",
           (double)bytes.load() / 1e6 / seconds);
    mg_mgr_free(&mgr);
    return 0;
}

// ---- idle CPU with the daemon's link timers

void noop_timer(void*) {}

int bench_idle(int seconds) {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    mg_http_listen(
        &mgr, "http://127.0.0.1:0", [](mg_connection*, int, void*, void*) {}, nullptr);
    // WebSocket push, client links 0-4, NTRIP client, caster, account client,
    // server links 0-3, server link 4, vision server.
    const uint64_t periods[] = {500, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 5000, 1000, 1000, 1000, 1000, 100, 50};
    for (uint64_t p : periods) mg_timer_add(&mgr, p, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, noop_timer, &mgr);
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    auto t0 = Clock::now();
    while (ms_since(t0) < seconds * 1000.0) mg_mgr_poll(&mgr, 200);
    getrusage(RUSAGE_SELF, &r1);
    double wall = ms_since(t0) / 1000.0;
    auto cpu = [](const rusage& r) {
        return (double)r.ru_utime.tv_sec + (double)r.ru_stime.tv_sec + (double)r.ru_utime.tv_usec / 1e6 +
               (double)r.ru_stime.tv_usec / 1e6;
    };
    printf("idle with %zu link timers (50..5000 ms) and an HTTP listener: %.3f%% of one core over %.0f s\n",
           sizeof periods / sizeof periods[0], 100.0 * (cpu(r1) - cpu(r0)) / wall, wall);
    mg_mgr_free(&mgr);
    return 0;
}

// ---- HTTP server for wrk

int bench_http(int seconds) {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    auto fn = [](mg_connection* c, int ev, void* ev_data, void*) {
        if (ev != MG_EV_HTTP_MSG) return;
        auto* hm = static_cast<mg_http_message*>(ev_data);
        if (mg_http_match_uri(hm, "/api/getApnAuthType"))
            mg_http_reply(c, 200, "Content-Type: application/json\r\n",
                          "{\"msg\": \"get apn auth type success\", \"apn_auth_type\": %d}\r\n", 1);
        else
            mg_http_reply(c, 404, "", "Not found\n");
    };
    mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", fn, nullptr);
    // The vision server's 50 ms timer, watched while wrk loads the loop.
    static std::vector<double> ticks;
    mg_timer_add(
        &mgr, 50, MG_TIMER_REPEAT,
        [](void*) {
            ticks.push_back(std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count());
        },
        nullptr);
    printf("PORT %u\n", mg_ntohs(l->loc.port));
    fflush(stdout);
    auto t0 = Clock::now();
    while (ms_since(t0) < seconds * 1000.0) mg_mgr_poll(&mgr, 200);
    mg_mgr_free(&mgr);
    std::vector<double> gaps;
    for (size_t i = 1; i < ticks.size(); i++) gaps.push_back(ticks[i] - ticks[i - 1]);
    double span = ticks.size() > 1 ? ticks.back() - ticks.front() : 0;
    printf("50 ms timer under that load: %zu ticks, mean period %.2f ms, p99 %.2f ms, max %.2f ms\n", ticks.size(),
           gaps.empty() ? 0 : span / (double)gaps.size(), pct(gaps, 0.99), pct(gaps, 1.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int secs = argc > 2 ? atoi(argv[2]) : 10;
    if (mode == "poll") return bench_poll();
    if (mode == "push") return bench_push(false);
    if (mode == "ws") return bench_push(true);
    if (mode == "idle") return bench_idle(secs);
    if (mode == "http") return bench_http(secs);
    fprintf(stderr, "usage: %s poll|push|ws|idle [sec]|http [sec]\n", argv[0]);
    return 1;
}
