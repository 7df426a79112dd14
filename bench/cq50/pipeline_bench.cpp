// cq50 from the driver's buffer to the viewer's socket, on one core.
//
// The emulated camera (tests' seam) hands out a 1080p MJPEG frame of about
// 300 KB as fast as it is asked; its buffers are filled once, so the only
// copy of the JPEG bytes in user space is the one into the packet. The
// device, its reading thread, the capture loop and the sender run pinned
// to CPU 0; a viewer process on another CPU (when there is one) reads and
// checks the packets. Figures: CPU time of the whole pipeline per frame
// delivered, and the frame rate it sustains.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "capture_loop.h"
#include "emulated_camera.h"
#include "frame_packet.h"
#include "frame_sender.h"
#include "test_jpeg.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct ViewerCounts {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t bad = 0;
};

// The viewer process: reads packets until the connection ends, checks
// magic and checksum, reports its counts through the pipe.
[[noreturn]] void runViewer(uint16_t port, int reportFd) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ViewerCounts counts;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::vector<uint8_t> packet(4 << 20);
        for (;;) {
            size_t got = 0;
            auto readTo = [&](size_t n) {
                while (got < n) {
                    ssize_t r = recv(fd, packet.data() + got, n - got, 0);
                    if (r <= 0) return false;
                    got += static_cast<size_t>(r);
                }
                return true;
            };
            if (!readTo(25)) break;
            uint32_t n;
            std::memcpy(&n, packet.data() + 21, 4);
            if (n + 29 > packet.size() || !readTo(n + 29)) break;
            uint32_t sum;
            std::memcpy(&sum, packet.data() + 25 + n, 4);
            uint32_t magic;
            std::memcpy(&magic, packet.data(), 4);
            if (magic != kPacketMagic || sum != calculateCRC(packet.data() + 4, 21 + n)) ++counts.bad;
            ++counts.packets;
            counts.bytes += n + 29;
        }
    }
    ssize_t w = write(reportFd, &counts, sizeof counts);
    _exit(w == sizeof counts ? 0 : 1);
}

uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void benchPacking(const std::vector<uint8_t>& jpeg) {
    CQ50Image_t frame;
    frame.data = const_cast<uint8_t*>(jpeg.data());
    frame.size = static_cast<uint32_t>(jpeg.size());
    const int rounds = 2000;
    volatile uint32_t sink = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) sink = sink + calculateCRC(jpeg.data(), frame.size);
    auto t1 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        uint8_t* p = nullptr;
        uint32_t len = 0;
        packImageData(frame, &p, &len);
        sink = sink + p[len - 1];
        std::free(p);
    }
    auto t2 = Clock::now();
    auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / rounds; };
    printf("checksum of one frame:            %8.1f us\n", us(t1 - t0));
    printf("packImageData (alloc+copy+sum):   %8.1f us\n", us(t2 - t1));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<uint8_t> jpeg = makeJpeg(1920, 1080, 1, 19, 85);
    if (jpeg.empty()) {
        fprintf(stderr, "cjpeg failed\n");
        return 1;
    }
    unsigned cpus = std::thread::hardware_concurrency();
    printf("frame: 1920x1080 MJPEG, %zu bytes; packet %zu bytes\n", jpeg.size(), jpeg.size() + kPacketOverhead);
    pinTo(0);
    benchPacking(jpeg);

    // The pipeline: camera as fast as it is asked, the program's loop.
    EmulatedCamera camera;
    camera.AddDevice("/dev/video0", "USB Camera");
    camera.SetFrames({jpeg});
    camera.SetFrameIntervalMs(0.2);
    camera.SetSyncStartDelayMs(0);
    camera.SetBufferSize(1 << 21);
    int listenFd = openListener(0);
    if (listenFd < 0) return 1;
    uint16_t port = boundPort(listenFd);

    int report[2];
    if (pipe(report) != 0) return 1;
    pid_t viewer = fork();
    if (viewer == 0) {
        close(report[0]);
        close(listenFd);
        if (cpus > 1) pinTo(1);
        runViewer(port, report[1]);
    }
    close(report[1]);

    // The program's own lines go nowhere while it runs.
    fflush(stdout);
    int savedStdout = dup(STDOUT_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    CQ50Dev dev(camera);
    dev.SetDevicePath("/dev/video0");
    dev.Open("/dev/video0");
    FrameSender sender;
    sender.Start(listenFd);
    CaptureLoop loop(dev, sender);
    auto runFor = [&](double s) {
        auto end = Clock::now() + std::chrono::duration<double>(s);
        while (Clock::now() < end) {
            loop.Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    runFor(1.0);  // into sync mode, viewer connected
    uint64_t sent0 = sender.PacketsSent();
    uint64_t deq0 = camera.GetCounts().dequeued;
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    runFor(seconds);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    uint64_t sent = sender.PacketsSent() - sent0;
    uint64_t captured = camera.GetCounts().dequeued - deq0;

    // At the camera's own rate: what the program costs on the device.
    camera.SetFrameIntervalMs(1000.0 / 30);
    runFor(0.5);
    uint64_t sentAt30 = sender.PacketsSent();
    double cpuAt30 = cpuSeconds();
    auto tAt30 = Clock::now();
    runFor(3.0);
    double wallAt30 = std::chrono::duration<double>(Clock::now() - tAt30).count();
    cpuAt30 = cpuSeconds() - cpuAt30;
    sentAt30 = sender.PacketsSent() - sentAt30;

    sender.Stop();
    dev.Close();
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(devNull);

    ViewerCounts counts;
    ssize_t r = read(report[0], &counts, sizeof counts);
    int status = 0;
    waitpid(viewer, &status, 0);
    FILE* out = stdout;
    fprintf(out, "pipeline pinned to CPU 0, measured for %.1f s:\n", wall);
    fprintf(out, "  frames dequeued:                %8.1f per s (capped by the loop's 1 ms pause)\n", captured / wall);
    fprintf(out, "  frames delivered to the viewer: %8.1f per s (%.1f MB/s)\n", sent / wall,
            sent * (jpeg.size() + kPacketOverhead) / wall / 1e6);
    fprintf(out, "  pipeline CPU per delivered frame: %6.1f us (CPU busy %.0f%%)\n", sent ? cpu / sent * 1e6 : 0.0,
            cpu / wall * 100);
    fprintf(out, "  frames one core could carry:    %8.0f per s (camera: 30; target: 300)\n",
            sent && cpu > 0 ? sent / cpu : 0.0);
    fprintf(out, "at the camera's 30 fps: %.1f frames per s delivered, CPU busy %.1f%% of one core\n",
            sentAt30 / wallAt30, cpuAt30 / wallAt30 * 100);
    fprintf(out, "  viewer: %llu packets, %llu bad%s\n", static_cast<unsigned long long>(counts.packets),
            static_cast<unsigned long long>(counts.bad), r == sizeof counts ? "" : " (no report)");
    return 0;
}
