// The bridge loop: UART bytes into the receive ring, send ring bytes to the
// UART. One thread; never blocks longer than one wait (at most 10 ms).
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "board_wake.h"
#include "shm_ring.h"

namespace app {

class Bridge {
public:
    Bridge(int fd_uart, shm::RecvSegment* recv, shm::SendSegment* send);

    [[noreturn]] void run();

    // One turn: wait for the UART (readable, or writable while a piece is
    // only partly sent), read everything it has, drain the send ring.
    void turn();

    // Parts of a turn, usable on their own by tests. receive() wakes
    // linkhub (board_wake.h) once after the bytes it stored, if it sleeps.
    void receive();
    void drain();

    bool send_waiting() const { return send_waiting_; }
    unsigned long wakes_sent() const { return wake_.sent(); }

private:
    void store_received(const uint8_t* bytes, uint32_t n);

    int fd_;
    shm::RecvSegment* recv_;
    shm::SendSegment* send_;
    timeval limit_{0, 10};       // first wait: 10 us; after a time-out: 10 ms
    bool send_waiting_ = false;  // the UART took a piece only in part
    board_wake::Sender wake_;
};

}  // namespace app
