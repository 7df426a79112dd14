// Throughput, CPU and latency of app's bridge, measured from outside: this
// program holds the board's side of /dev/ttyS2 (an inherited pty master)
// and attaches the segments in the sandbox's IPC namespace as linkhub would.
//
//   app_bench <holder pid> <pty master fd> <app host pid>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shm_ring.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kUartBytesPerSecond = 460800.0 / 10.0;  // 8N1: ten bits a byte

int g_master = -1;
pid_t g_app = 0;
shm::RecvSegment* g_recv = nullptr;
shm::SendSegment* g_send = nullptr;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

void die(const char* what) {
    perror(what);
    exit(2);
}

void attach(pid_t holder) {
    std::string ns = "/proc/" + std::to_string(holder) + "/ns/ipc";
    int fd = open(ns.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWIPC) != 0) die("setns ipc");
    close(fd);
    int r = shmget(shm::kRecvKey, shm::kSegmentSize, 0666);
    int s = shmget(shm::kSendKey, shm::kSegmentSize, 0666);
    if (r < 0 || s < 0) die("shmget");
    g_recv = static_cast<shm::RecvSegment*>(shmat(r, nullptr, 0));
    g_send = static_cast<shm::SendSegment*>(shmat(s, nullptr, 0));
}

// Nanoseconds of CPU used so far by the app process's own threads (not the
// shell commands it runs), from the scheduler's per-thread accounting.
double app_cpu_seconds() {
    std::string dir = "/proc/" + std::to_string(g_app) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    unsigned long long ns = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long run = 0;
        if (fscanf(f, "%llu", &run) == 1) ns += run;
        fclose(f);
    }
    closedir(d);
    return static_cast<double>(ns) / 1e9;
}

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 50);
        } else {
            die("write pty");
        }
    }
}

// Board -> receive ring. The writer pushes `total` pattern bytes (rate 0:
// as fast as the line takes them) but never more than kWindow ahead of the
// reader, so a reader that loses the CPU for a moment is not lapped (the
// ring does not wait for its readers); the reader follows write_pos and
// checks every byte. Returns bytes per second seen in the ring, or -1 on a
// loss.
constexpr uint64_t kWindow = 16384;

double board_to_ring(uint64_t total, double rate) {
    uint32_t cursor = shm::load_pos(&g_recv->write_pos);
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> consumed{0};
    Clock::time_point start = Clock::now();
    std::thread writer([&] {
        std::vector<uint8_t> chunk(4096);
        uint64_t i = 0;
        while (i < total && !failed) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - i));
            if (rate > 0) {
                double due = static_cast<double>(i) / rate - seconds_since(start);
                if (due > 0) std::this_thread::sleep_for(std::chrono::duration<double>(due));
                n = std::min<size_t>(n, 512);
            }
            while (i + n > consumed.load() + kWindow && !failed) sched_yield();
            for (size_t k = 0; k < n; ++k) chunk[k] = pattern(i + k);
            write_all(g_master, chunk.data(), n);
            i += n;
        }
    });
    uint64_t got = 0;
    Clock::time_point last = Clock::now();
    while (got < total) {
        uint32_t w = shm::load_pos(&g_recv->write_pos);
        shm::Pieces p = shm::ring_pieces(shm::kRecvCapacity, cursor, w);
        if (p.total() == 0) {
            if (seconds_since(last) > 5) break;
            sched_yield();
            continue;
        }
        const uint8_t* pieces[2] = {g_recv->data + p.first_off, g_recv->data};
        uint32_t lens[2] = {p.first_len, p.second_len};
        for (int k = 0; k < 2; ++k)
            for (uint32_t j = 0; j < lens[k]; ++j)
                if (pieces[k][j] != pattern(got++)) failed = true;
        cursor = p.new_pos;
        consumed = got;
        last = Clock::now();
        if (failed) break;
    }
    double secs = std::chrono::duration<double>(last - start).count();
    writer.join();
    if (failed || got < total) {
        fprintf(stderr, "board_to_ring: %s after %llu of %llu bytes\n", failed ? "mismatch" : "stall",
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(total));
        return -1;
    }
    return static_cast<double>(total) / secs;
}

// Send ring -> board, as linkhub (but never overwriting unsent bytes).
double ring_to_board(uint64_t total, double rate) {
    std::atomic<bool> failed{false};
    Clock::time_point start = Clock::now();
    std::thread producer([&] {
        uint64_t i = 0;
        std::vector<uint8_t> buf(shm::kSendCapacity);
        while (i < total && !failed) {
            uint32_t r = shm::load_pos(&g_send->read_pos);
            uint32_t w = g_send->write_pos;
            uint32_t room = shm::ring_free(shm::kSendCapacity, r, w);
            uint64_t n = std::min<uint64_t>(room, total - i);
            if (rate > 0) {
                double allowed = rate * seconds_since(start) - static_cast<double>(i);
                n = std::min<uint64_t>(n, allowed > 0 ? static_cast<uint64_t>(allowed) : 0);
            }
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            for (uint64_t k = 0; k < n; ++k) buf[k] = pattern(i + k);
            w = shm::ring_put(g_send->data, shm::kSendCapacity, w, buf.data(), static_cast<uint32_t>(n));
            shm::store_pos(&g_send->write_pos, w);
            i += n;
        }
    });
    uint64_t got = 0;
    std::vector<uint8_t> buf(65536);
    Clock::time_point last = Clock::now();
    while (got < total) {
        pollfd pfd{g_master, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) break;
        ssize_t n = read(g_master, buf.data(), buf.size());
        if (n <= 0) continue;
        for (ssize_t k = 0; k < n; ++k)
            if (buf[k] != pattern(got++)) failed = true;
        last = Clock::now();
        if (failed) break;
    }
    failed = failed || got < total;
    producer.join();
    if (failed) return -1;
    return static_cast<double>(total) / std::chrono::duration<double>(last - start).count();
}

// Drains whatever the module sends until the line is quiet.
void drain_master() {
    uint8_t buf[65536];
    for (;;) {
        pollfd pfd{g_master, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) return;
        if (read(g_master, buf, sizeof buf) <= 0) return;
    }
}

void report_throughput(const char* what, double bps, double target) {
    if (bps < 0) {
        printf("%-28s FAILED: bytes lost or stalled\n", what);
        return;
    }
    printf("%-28s %10.0f bytes/s = %5.1f x the UART (target >= %.0f x)\n", what, bps, bps / kUartBytesPerSecond,
           target);
}

void cpu_at_full_rate(double seconds) {
    uint64_t total = static_cast<uint64_t>(kUartBytesPerSecond * seconds);
    double cpu0 = app_cpu_seconds();
    Clock::time_point t0 = Clock::now();
    double up = 0, down = 0;
    std::thread rx([&] { up = board_to_ring(total, kUartBytesPerSecond); });
    std::thread tx([&] { down = ring_to_board(total, kUartBytesPerSecond); });
    rx.join();
    tx.join();
    double secs = seconds_since(t0);
    double pct = 100.0 * (app_cpu_seconds() - cpu0) / secs;
    printf("%-28s %10.2f %% of one core over %.1f s at 46080 bytes/s each way%s (target < 1 %%)\n",
           "app CPU at full UART rate", pct, secs, (up < 0 || down < 0) ? " (BYTES LOST)" : "");
}

void latency(int samples) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap_ms(0, 60);
    std::vector<double> ms;
    uint8_t buf[256];
    for (int s = 0; s < samples; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
        uint8_t marker = static_cast<uint8_t>(s);
        uint32_t w = g_send->write_pos;
        w = shm::ring_put(g_send->data, shm::kSendCapacity, w, &marker, 1);
        Clock::time_point t = Clock::now();
        shm::store_pos(&g_send->write_pos, w);
        for (;;) {
            pollfd pfd{g_master, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0) {
                printf("latency: byte %d never arrived\n", s);
                return;
            }
            ssize_t n = read(g_master, buf, sizeof buf);
            if (n > 0 && buf[n - 1] == marker) break;
        }
        ms.push_back(seconds_since(t) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    auto q = [&](double f) { return ms[static_cast<size_t>(f * static_cast<double>(ms.size() - 1))]; };
    printf("%-28s median %.1f ms, 99th percentile %.1f ms, max %.1f ms over %d writes (target p99 < 60 ms)\n",
           "send-ring write -> board", q(0.5), q(0.99), ms.back(), samples);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s <holder pid> <pty master fd> <app host pid> [seconds]\n", argv[0]);
        return 2;
    }
    attach(static_cast<pid_t>(atoi(argv[1])));
    g_master = atoi(argv[2]);
    g_app = static_cast<pid_t>(atoi(argv[3]));
    double seconds = argc > 4 ? atof(argv[4]) : 5.0;
    fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
    drain_master();

    report_throughput("board -> receive ring", board_to_ring(32u << 20, 0), 20);
    drain_master();
    report_throughput("send ring -> board", ring_to_board(4u << 20, 0), 5);
    drain_master();
    cpu_at_full_rate(seconds);
    drain_master();
    latency(200);
    return 0;
}
