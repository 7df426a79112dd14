#include "frame_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "frame_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

// True when the connection was reset. A viewer never has to send, so one
// that has only shut down its sending side (end of stream to us) is kept;
// a viewer that has closed altogether shows up at the next failed send.
bool peerReset(int fd)
{
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

long send_data(int fd, const void* buf, uint32_t len, const std::function<bool()>& keepWaiting)
{
    for (;;) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            perror("send failed");
            return -1;
        }
        if (!keepWaiting()) return 0;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

FrameSender::~FrameSender() { Stop(); }

void FrameSender::Start(int listenFd)
{
    listenFd_ = listenFd;
    stopping.store(false);
    acceptor = std::thread(&FrameSender::acceptThread, this, listenFd);
    sender = std::thread(&FrameSender::sendDataThread, this);
}

void FrameSender::Stop()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping.store(true);
    }
    queueCv.notify_all();
    if (acceptor.joinable()) acceptor.join();
    if (sender.joinable()) sender.join();
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        int fd = client_fd.exchange(-1);
        if (fd >= 0) close(fd);
    }
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    std::lock_guard<std::mutex> lock(queueMutex);
    sendQueue.clear();
}

bool FrameSender::Offer(const CQ50Image_t& frame)
{
    if (!HasViewer()) return false;
    {
        // Decided before packing: a frame that would be dropped costs no copy.
        std::lock_guard<std::mutex> lock(queueMutex);
        if (sendQueue.size() >= kMaxWaitingPackets) return false;
    }
    QueuedPacket packet;
    uint8_t* bytes = nullptr;
    packImageData(frame, &bytes, &packet.length);
    if (bytes == nullptr) return false;
    packet.bytes.reset(bytes);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (sendQueue.size() >= kMaxWaitingPackets) return false;
        sendQueue.push_back(std::move(packet));
        size_t waiting = sendQueue.size();
        if (waiting > mostWaiting.load()) mostWaiting.store(waiting);
    }
    queued.fetch_add(1);
    queueCv.notify_one();
    return true;
}

void FrameSender::acceptThread(int listenFd)
{
    while (!stopping.load()) {
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        int fd = accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // Wake as soon as a connection arrives; the time-out only
                // bounds how late a stop is seen.
                pollfd p{listenFd, POLLIN, 0};
                poll(&p, 1, kAcceptStopCheckMs);
            } else {
                // Out of descriptors or the like: do not spin on it.
                perror("accept failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptStopCheckMs));
            }
            continue;
        }
        // Sends wait on a full socket in short steps, so a stalled viewer
        // can be replaced or given up.
        setNonBlocking(fd);
        viewerWaiting.store(true);
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            int previous = client_fd.exchange(fd);
            if (previous >= 0) close(previous);
            char addr[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
            printf("New client connected: %s:%d\n", addr, ntohs(peer.sin_port));
        }
        viewerWaiting.store(false);
    }
}

void FrameSender::sendDataThread()
{
    for (;;) {
        QueuedPacket packet;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCv.wait(lock, [this] { return stopping.load() || !sendQueue.empty(); });
            if (stopping.load()) return;
            packet = std::move(sendQueue.front());
            sendQueue.pop_front();
        }
        sendToViewer(packet);
    }
}

void FrameSender::sendToViewer(const QueuedPacket& packet)
{
    std::lock_guard<std::mutex> lock(clientMutex);
    int fd = client_fd.load();
    if (fd < 0) return;
    bool gone = peerReset(fd);
    const uint8_t* p = packet.bytes.get();
    uint32_t left = packet.length;
    auto lastProgress = Clock::now();
    std::function<bool()> keepWaiting = [&] {
        if (stopping.load() || viewerWaiting.load()) return false;
        if (Clock::now() - lastProgress > std::chrono::milliseconds(stallMs)) {
            gone = true;
            return false;
        }
        return true;
    };
    while (!gone && left > 0) {
        long n = send_data(fd, p, left, keepWaiting);
        if (n < 0) gone = true;
        if (n <= 0) break;
        p += n;
        left -= static_cast<uint32_t>(n);
        lastProgress = Clock::now();
    }
    if (left == 0) sent.fetch_add(1);
    if (gone) {
        // Nothing reaches this viewer any more: stop packing until the next.
        // The line comes first so that whoever sees no viewer sees it too.
        printf("Client disconnected\n");
        close(fd);
        client_fd.store(-1);
    }
}

int openListener(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket failed");
        return -1;
    }
    auto fail = [fd](const char* what) {
        perror(what);
        close(fd);
        return -1;
    };
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("fcntl");
    int one = 1;
    // SO_REUSEADDR only: a restart may bind beside connections in
    // TIME_WAIT, but a second running copy gets "Address already in use"
    // instead of sharing the viewers (SO_REUSEPORT would allow that).
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("bind failed");
    if (listen(fd, kListenBacklog) < 0) return fail("listen failed");
    return fd;
}

void handleSigpipe(int sig)
{
    // Only async-signal-safe calls here.
    char text[48] = "Caught SIGPIPE signal: ";
    size_t n = strlen(text);
    char digits[12];
    int d = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && d < 11);
    while (d > 0 && n < sizeof text - 2) text[n++] = digits[--d];
    text[n++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, text, n);
    (void)ignored;
}
