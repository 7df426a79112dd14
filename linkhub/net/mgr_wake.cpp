// Wake-up listeners: a local datagram socket whose datagrams only end the
// loop's wait. Each datagram brings an edge of its own (the socket is
// edge-triggered), so the loop wakes without reading it; the queue is read
// empty only every kWakeDrainEdges edges, and in a turn that no event
// ended while edges are still unread. That saves a receive call in nearly
// every turn of a loop that another process wakes for each piece of work.
//
// The kernel holds few datagrams on a socket (net.unix.max_dgram_qlen, 10
// by default), and a sender that finds the queue full loses its wake-up.
// A waker that sends one datagram per arming (board_wake.h) puts at most
// three between two waits (one late, one in time, one for the next
// arming), so three edges leave at most nine queued. Should more ever
// come, the lost wake-ups leave the loop to its own time-out, and that
// quiet turn reads the queue empty, so the next datagram wakes the loop
// again.
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "mgr_core.h"

namespace lh_net {

namespace {

constexpr unsigned kWakeDrainEdges = 3;

// Reads every queued datagram; their contents are not wanted, so all of
// them land in one byte (longer ones are cut, and dropped whole).
void drain(Conn* k) {
    constexpr int kBatch = 16;
    char sink;
    iovec iov{&sink, 1};
    mmsghdr mm[kBatch]{};
    for (auto& m : mm) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        int got = recvmmsg(k->fd, mm, kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got < kBatch) break;
    }
    k->wake_edges = 0;
}

}  // namespace

void wake_edge(const ConnPtr& k) {
    if (++k->wake_edges >= kWakeDrainEdges) drain(k.get());
    arm_read(k);
}

void wake_quiet_turn(const ConnPtr& k) {
    if (k->wake_edges) drain(k.get());
}

}  // namespace lh_net

using namespace lh_net;

mg_connection* mg_wake_listen(mg_mgr* mgr, const char* path) {
    if (!path) return nullptr;
    std::string url = std::string("unix://") + path;
    mg_connection* c = do_listen(mgr, url.c_str(), nullptr, nullptr, false);
    if (c) K(c)->wake_only = true;
    return c;
}
