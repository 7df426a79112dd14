// The send path to the GNSS board: the gate, the copy into the send ring
// that app drains to the UART, and the queue that holds what does not fit.
//
// The ring never overwrites bytes app has not taken yet: the writer reads
// app's read_pos and copies only into free space. The rest of a message
// waits in a bounded queue, in order, and later messages line up behind it;
// flush_usart_send_queue() moves it on as app drains the ring.
#include "links/usart_send.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/elog.h"
#include "state/net_run_info.h"
#include "sys_seam.h"

namespace {

std::mutex serial_mutex;          // serialises the writers of the send ring
std::vector<uint8_t> s_queue;     // bytes waiting for room in the ring
size_t s_queue_head = 0;          // first waiting byte in s_queue
std::atomic<size_t> s_queued{0};  // s_queue.size() - s_queue_head
std::atomic<size_t> s_queue_limit{kSendQueueLimit};

uint32_t load_lock(const shm::SendSegment* seg) { return __atomic_load_n(&seg->lock, __ATOMIC_ACQUIRE); }
void store_lock(shm::SendSegment* seg, uint32_t v) { __atomic_store_n(&seg->lock, v, __ATOMIC_RELEASE); }

// The voice prompt hold-off: true while a prompt started less than 2.0 s
// ago; clears the flag once the time is over.
bool voice_hold_pending() {
    if (NET_run_info.voice_hold.load() != 1) return false;
    // Same clock as the stamp (Speak_NORVEL): the seam's monotonic clock.
    const timespec start{NET_run_info.voice_start_sec.load(), NET_run_info.voice_start_nsec.load()};
    double elapsed = sys::seconds_between(start, sys::monotonic());
    if (elapsed >= 2.0) {
        NET_run_info.voice_hold = 0;
        return false;
    }
    return true;
}

// Copies as much as fits between write_pos and app's read_pos; returns the
// number of bytes taken. Caller holds serial_mutex.
uint32_t ring_write_locked(shm::SendSegment* seg, const uint8_t* src, size_t len) {
    uint32_t w = shm::load_pos(&seg->write_pos);
    uint32_t r = shm::load_pos(&seg->read_pos);
    uint32_t room = shm::ring_free(shm::kSendCapacity, r, w);
    uint32_t n = len < room ? static_cast<uint32_t>(len) : room;
    if (n == 0) return 0;
    uint32_t nw = shm::ring_put(seg->data, shm::kSendCapacity, w, src, n);
    shm::store_pos(&seg->write_pos, nw);
    return n;
}

// Moves waiting bytes into the ring. Caller holds serial_mutex.
void flush_locked(shm::SendSegment* seg) {
    size_t waiting = s_queue.size() - s_queue_head;
    if (waiting == 0) return;
    s_queue_head += ring_write_locked(seg, s_queue.data() + s_queue_head, waiting);
    if (s_queue_head == s_queue.size()) {
        s_queue.clear();
        s_queue_head = 0;
    } else if (s_queue_head > s_queue.size() / 2) {
        s_queue.erase(s_queue.begin(), s_queue.begin() + static_cast<std::ptrdiff_t>(s_queue_head));
        s_queue_head = 0;
    }
    s_queued = s_queue.size() - s_queue_head;
}

}  // namespace

int is_can_send_usart_data() {
    if (NET_run_info.direct_link.load() == 1) {
        log_i("is_can_send_usart_data: directlink mode, not allow send usart data");
        return 0;
    }
    // Another thread copying into the ring (lock word 1) is no reason to
    // refuse: the sender waits for that copy on serial_mutex (microseconds)
    // and then sends, so no message is lost to a collision.
    return voice_hold_pending() ? 0 : 1;
}

void send_usart_data(const void* bytes, int length) {
    shm::SendSegment* seg = USARTINFO_SEND;
    if (!seg || length < 0 || (length > 0 && !bytes)) return;
    if (!is_can_send_usart_data()) return;

    std::lock_guard<std::mutex> guard(serial_mutex);
    store_lock(seg, 1);
    const auto* src = static_cast<const uint8_t*>(bytes);
    size_t len = static_cast<size_t>(length);
    if (len > 0) {
        flush_locked(seg);
        size_t waiting = s_queue.size() - s_queue_head;
        size_t taken = 0;
        if (waiting == 0) {
            // Room check before any byte goes out, so a message is either
            // taken whole (ring and queue) or refused whole.
            uint32_t room =
                shm::ring_free(shm::kSendCapacity, shm::load_pos(&seg->read_pos), shm::load_pos(&seg->write_pos));
            size_t rest = len > room ? len - room : 0;
            if (rest > s_queue_limit.load()) {
                log_w("send_usart_data: send queue full, %d bytes refused", length);
                store_lock(seg, 0);
                return;
            }
            taken = ring_write_locked(seg, src, len);
        } else if (waiting + len > s_queue_limit.load()) {
            log_w("send_usart_data: send queue full, %d bytes refused", length);
            store_lock(seg, 0);
            return;
        }
        if (taken < len) {
            s_queue.insert(s_queue.end(), src + taken, src + len);
            s_queued = s_queue.size() - s_queue_head;
        }
    }
    store_lock(seg, 0);
}

void flush_usart_send_queue() {
    shm::SendSegment* seg = USARTINFO_SEND;
    if (!seg || s_queued.load() == 0) return;
    // Waiting bytes obey the same gate as new ones, but quietly: they are
    // held (not dropped) while direct-link mode or a voice hold-off lasts.
    if (NET_run_info.direct_link.load() == 1 || load_lock(seg) == 1 || voice_hold_pending()) return;
    std::lock_guard<std::mutex> guard(serial_mutex);
    store_lock(seg, 1);
    flush_locked(seg);
    store_lock(seg, 0);
}

size_t usart_send_queued() { return s_queued.load(); }

void set_usart_send_queue_limit(size_t bytes) { s_queue_limit = bytes; }

void reset_usart_send_queue() {
    std::lock_guard<std::mutex> guard(serial_mutex);
    s_queue.clear();
    s_queue_head = 0;
    s_queued = 0;
    s_queue_limit = kSendQueueLimit;
}

void attach_send_segment(shm::SendSegment* seg) {
    // A restarted linkhub keeps the write position it finds: bytes still
    // waiting there go out, and nothing already sent is sent again.
    uint32_t w = shm::load_pos(&seg->write_pos);
    if (w >= shm::kSendCapacity) shm::store_pos(&seg->write_pos, shm::load_pos(&seg->read_pos) % shm::kSendCapacity);
    store_lock(seg, 0);
    USARTINFO_SEND = seg;
}

void SaveLog(const void* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) return;
    const auto* src = static_cast<const uint8_t*>(bytes);
    int done = 0;
    do {
        int n = length - done < 255 ? length - done : 255;
        char piece[256] = {0};
        std::memcpy(piece, src + done, static_cast<size_t>(n));
        // The bytes are often not text: show them escaped so each piece stays
        // one log line and a NUL does not cut it short.
        char shown[256 * 4 + 1];
        size_t k = 0;
        for (int i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(piece[i]);
            if (c == '\\') {
                shown[k++] = '\\';
                shown[k++] = '\\';
            } else if (c >= 0x20 && c < 0x7f) {
                shown[k++] = static_cast<char>(c);
            } else {
                static const char hex[] = "0123456789ABCDEF";
                shown[k++] = '\\';
                shown[k++] = 'x';
                shown[k++] = hex[c >> 4];
                shown[k++] = hex[c & 15];
            }
        }
        shown[k] = '\0';
        log_v("%s", shown);
        done += n;
    } while (done < length);
}
