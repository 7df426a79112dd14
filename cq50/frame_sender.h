// Hands packed frames to the one current viewer: an accept thread takes
// each new TCP connection as the viewer (closing the previous one), and a
// sending thread writes queued packets to it. At most two packets wait;
// a viewer whose send fails, whose connection was reset or that takes no
// byte for kViewerStallMs is dropped, and frames are not packed again until
// the next viewer connects. A viewer never has to send anything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cq50_dev.h"

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

struct QueuedPacket {
    std::unique_ptr<uint8_t, FreeDeleter> bytes;
    uint32_t length = 0;
};

// A viewer that accepts no byte for this long is treated as gone.
constexpr int kViewerStallMs = 5000;
constexpr size_t kMaxWaitingPackets = 2;
// Connections waiting to be accepted. The accept thread takes them as they
// arrive; the queue only has to absorb a burst (many clients at once, or a
// flood) without turning away the real viewer among them.
constexpr int kListenBacklog = 128;
// The accept thread waits for connections in steps of this length, so a
// stop is seen that late at most.
constexpr int kAcceptStopCheckMs = 100;

// One send without the broken-pipe signal. A full socket is waited on in
// 10 ms steps while keepWaiting() says so. Returns the bytes sent, a
// negative value on error, 0 when the wait was given up.
long send_data(int fd, const void* buf, uint32_t len, const std::function<bool()>& keepWaiting);

class FrameSender {
public:
    explicit FrameSender(int stallMs = kViewerStallMs) : stallMs(stallMs) {}
    ~FrameSender();
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;

    // Starts the accept and sending threads on a listening socket (taken over).
    void Start(int listenFd);
    // Ends both threads, closes the viewer and the listening socket.
    void Stop();

    bool HasViewer() const { return client_fd.load() != -1; }
    // Packs the frame and queues it for the viewer. Returns false when
    // there is no viewer, two packets already wait, or packing failed.
    bool Offer(const CQ50Image_t& frame);

    uint64_t PacketsQueued() const { return queued.load(); }
    uint64_t PacketsSent() const { return sent.load(); }
    size_t MostWaiting() const { return mostWaiting.load(); }

private:
    void acceptThread(int listenFd);
    void sendDataThread();
    void sendToViewer(const QueuedPacket& packet);

    std::atomic<int> client_fd{-1};
    std::mutex clientMutex;  // guards the viewer socket and every send on it
    std::deque<QueuedPacket> sendQueue;
    std::mutex queueMutex;
    std::condition_variable queueCv;

    std::atomic<bool> stopping{false};
    std::atomic<bool> viewerWaiting{false};  // a new viewer waits for clientMutex
    const int stallMs;
    int listenFd_ = -1;
    std::thread acceptor;
    std::thread sender;

    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<size_t> mostWaiting{0};
};

// Listening TCP socket on all addresses (non-blocking, SO_REUSEADDR,
// backlog kListenBacklog). Prints the failure with the system error and returns -1.
int openListener(uint16_t port);

void handleSigpipe(int sig);
