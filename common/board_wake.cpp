#include "board_wake.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace board_wake {

bool arm(shm::RecvSegment* s, uint32_t seen_pos) {
    __atomic_store_n(&s->wake_armed, 1u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (shm::load_pos(&s->write_pos) == seen_pos) return true;
    disarm(s);
    return false;
}

void disarm(shm::RecvSegment* s) { __atomic_store_n(&s->wake_armed, 0u, __ATOMIC_RELAXED); }

bool take(shm::RecvSegment* s) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&s->wake_armed, __ATOMIC_RELAXED) == 0) return false;
    return __atomic_exchange_n(&s->wake_armed, 0u, __ATOMIC_ACQ_REL) != 0;
}

Sender::~Sender() {
    if (fd_ >= 0) close(fd_);
}

// Connected once, so a wake-up does not look the path up again: the
// socket follows linkhub's listener until that closes (linkhub restarted),
// and the next send connects to the path afresh.
bool Sender::connect_listener() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const size_t n = std::strlen(path_);
    if (n < sizeof to.sun_path) {
        std::memcpy(to.sun_path, path_, n + 1);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&to),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1)) == 0)
            return true;
    }
    close(fd_);
    fd_ = -1;
    return false;
}

void Sender::after_publish(shm::RecvSegment* s) {
    if (!take(s)) return;
    const char byte = 1;
    // Dropped when nobody listens or the queue is full: linkhub wakes anyway.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0 && !connect_listener()) return;
        if (send(fd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
            ++sent_;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        close(fd_);  // the listener is gone: try the path once more
        fd_ = -1;
    }
}

}  // namespace board_wake
