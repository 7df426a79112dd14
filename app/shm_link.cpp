#include "shm_link.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "shell.h"

namespace app {
namespace {

constexpr int kTries = 11;
constexpr unsigned kPauseStepSeconds = 500;  // pause after the i-th failure: i * 500 s

// Runs step until it succeeds (result != failed); after the last failure's
// pause prints the step's name (when it has one) and exits with status 1.
template <typename T>
T retry(const char* name, T failed, const std::function<T()>& step) {
    for (int i = 1; i <= kTries; ++i) {
        T r = step();
        if (r != failed) return r;
        sleep_seconds(kPauseStepSeconds * static_cast<unsigned>(i));
    }
    if (name) perror(name);
    // The other threads already run: exit()'s handlers and destructors
    // would run beside them (and could wait on them). Output is unbuffered.
    std::fflush(nullptr);
    _exit(1);
}

int create(key_t key) { return shmget(key, shm::kSegmentSize, IPC_CREAT | 0666); }
int lookup(key_t key) { return shmget(key, shm::kSegmentSize, 0666); }
void* attach(int id) { return shmat(id, nullptr, 0); }

void* const kAttachFailed = reinterpret_cast<void*>(-1);

}  // namespace

Segments create_and_attach_segments() {
    Segments s;
    int id = retry<int>(nullptr, -1, [] { return create(shm::kRecvKey); });
    printf("shmid=%d\r\n", id);
    id = retry<int>("shmget", -1, [] { return lookup(shm::kRecvKey); });
    s.recv = static_cast<shm::RecvSegment*>(retry<void*>("shmat", kAttachFailed, [id] { return attach(id); }));

    id = retry<int>("shmget_send", -1, [] { return create(shm::kSendKey); });
    printf("shmid_send=%d\n", id);
    id = retry<int>("shmget_send", -1, [] { return lookup(shm::kSendKey); });
    s.send = static_cast<shm::SendSegment*>(retry<void*>("shmat_send", kAttachFailed, [id] { return attach(id); }));

    // A restarted app carries on from the positions the previous one left:
    // resetting them would make linkhub's readers take up to a ring of old
    // bytes again and would resend old bytes (corrections) to the board.
    // A new segment is all zeros; only an out-of-range position is reset.
    if (shm::load_pos(&s.recv->write_pos) >= shm::kRecvCapacity) shm::store_pos(&s.recv->write_pos, 0);
    shm::store_pos(&s.recv->reserved8, 0);
    if (shm::load_pos(&s.send->read_pos) >= shm::kSendCapacity) shm::store_pos(&s.send->read_pos, 0);
    return s;
}

}  // namespace app
