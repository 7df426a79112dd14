// Wake-up of linkhub's main loop when board bytes arrive, so it can sleep
// while the board is silent instead of looking at the receive ring every
// few milliseconds.
//
// The receive segment's word `wake_armed` (offset 12) is the hand-shake:
// linkhub arms it (1) just before it sleeps; app, after publishing
// write_pos, takes it back to 0 and, if it was armed, sends one datagram to
// kBoardWakePath, which ends linkhub's sleep. Both sides separate their
// store from their load by a full fence, so either linkhub sees the new
// write_pos before it sleeps or app sees the armed word: no wake-up is lost.
// Neither side ever waits for the other: a datagram that cannot be sent
// (no linkhub listening, queue full) is dropped, and linkhub's sleep is
// bounded by its timers anyway (at most 200 ms). While linkhub is awake
// the word is 0 and app sends nothing.
#pragma once

#include <cstdint>

#include "shm_ring.h"

namespace board_wake {

// linkhub's datagram socket (in the device's /tmp, or the sandbox's).
constexpr char kBoardWakePath[] = "/tmp/linkhub.wake";

// linkhub, before sleeping: arms the word. False when the board's
// write_pos has moved past seen_pos meanwhile: do not sleep.
bool arm(shm::RecvSegment* s, uint32_t seen_pos);
// linkhub, after waking (for whatever reason).
void disarm(shm::RecvSegment* s);

// app, after publishing write_pos: true when linkhub was armed (the word
// is now 0): the caller sends the wake-up.
bool take(shm::RecvSegment* s);

// app's side of the socket: one datagram per take(), on a socket connected
// to linkhub's listener (connected again when linkhub has restarted).
class Sender {
public:
    explicit Sender(const char* path = kBoardWakePath) : path_(path) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // After new bytes were published: wakes linkhub if it sleeps.
    void after_publish(shm::RecvSegment* s);
    unsigned long sent() const { return sent_; }

private:
    bool connect_listener();

    const char* path_;
    int fd_ = -1;
    unsigned long sent_ = 0;
};

}  // namespace board_wake
