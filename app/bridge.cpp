#include "bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

#include "uart_port.h"

namespace app {
namespace {

// The longest wait, and so the longest a message for the board waits in the
// send ring: 10 ms (the loop must turn at least every 50 ms). Corrections
// from a caster reach the board within a few ms of linkhub queuing them;
// at 50 ms, this wait alone took most of a 60 ms budget. 100 idle turns a
// second cost next to nothing.
constexpr suseconds_t kWaitLimitUs = 10000;
constexpr size_t kReadChunk = 100;

}  // namespace

Bridge::Bridge(int fd_uart, shm::RecvSegment* recv, shm::SendSegment* send) : fd_(fd_uart), recv_(recv), send_(send) {}

void Bridge::run() {
    for (;;) turn();
}

void Bridge::turn() {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int n = -1;
    if (fd_ >= 0) {
        FD_SET(fd_, &readable);
        if (send_waiting_) FD_SET(fd_, &writable);
        n = select(fd_ + 1, &readable, send_waiting_ ? &writable : nullptr, nullptr, &limit_);
    } else {
        n = select(0, nullptr, nullptr, nullptr, &limit_);
    }
    if (n < 0) {
        if (errno != EINTR) printf("< failed to select >");
    } else if (n == 0) {
        limit_ = {0, kWaitLimitUs};
    } else if (FD_ISSET(fd_, &readable)) {
        receive();
    }
    drain();
}

void Bridge::receive() {
    uint8_t buf[kReadChunk];
    bool stored = false;
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        store_received(buf, static_cast<uint32_t>(n));
        stored = true;
        if (static_cast<size_t>(n) != sizeof buf) break;
    }
    // One wake-up for the whole batch, after its last byte was published.
    if (stored) wake_.after_publish(recv_);
}

void Bridge::store_received(const uint8_t* bytes, uint32_t n) {
    uint32_t w = shm::load_pos(&recv_->write_pos);
    if (w >= shm::kRecvCapacity) {
        // Not a position this process wrote: start over and drop one byte.
        w = 0;
        ++bytes;
        --n;
    }
    w = shm::ring_put(recv_->data, shm::kRecvCapacity, w, bytes, n);
    shm::store_pos(&recv_->write_pos, w);  // after the bytes
}

void Bridge::drain() {
    const uint32_t K = shm::kSendCapacity;
    uint32_t r = shm::load_pos(&send_->read_pos);
    uint32_t w = shm::load_pos(&send_->write_pos);
    shm::Pieces p = shm::ring_pieces(K, r, w);
    send_waiting_ = false;
    if (p.total() == 0) {
        if (r >= K) shm::store_pos(&send_->read_pos, 0);
        return;
    }
    if (fd_ < 0) {
        printf("< fd_uart error =%d", fd_);
        shm::store_pos(&send_->read_pos, p.new_pos);
        return;
    }
    struct Piece {
        uint32_t off, len;
    } pieces[2] = {{p.first_off, p.first_len}, {0, p.second_len}};
    for (const Piece& piece : pieces) {
        if (piece.len == 0) continue;
        ssize_t n = send_data_usart(fd_, send_->data + piece.off, piece.len);
        // A failed write drops the piece; a partial one keeps the rest in
        // the ring and waits for the line to accept more.
        uint32_t taken = (n < 0) ? piece.len : static_cast<uint32_t>(n);
        uint32_t pos = piece.off + taken;
        shm::store_pos(&send_->read_pos, pos >= K ? pos - K : pos);
        if (taken < piece.len) {
            send_waiting_ = true;
            return;
        }
    }
}

}  // namespace app
