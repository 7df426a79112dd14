// The send path to the GNSS board: the gate, the copy into the send ring
// that app drains to the UART, and the two shares of the queue that holds
// what does not fit.
//
// The ring never overwrites bytes app has not taken yet: the writer reads
// app's read_pos and copies only into free space. What does not fit waits,
// message by message and in order, in its sender's share: the module's own
// messages (corrections, its lines to the board) in one, the bytes that
// peers send toward the board in the other. Own messages go first; a peer
// message goes into the ring only while the ring holds less than
// kPeerRingFill, so an own message waits behind at most that much peer data
// and the part of a message already begun. A message, once begun, is
// finished before another starts, so no message is cut into another.
// flush_usart_send_queue() moves the queue on as app drains the ring.
#include "links/usart_send.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "log/elog.h"
#include "state/net_run_info.h"
#include "sys_seam.h"

namespace {

// Messages of one sender class waiting for room in the ring.
struct Share {
    std::deque<std::vector<uint8_t>> msgs;
    size_t front_done = 0;  // bytes of msgs.front() already in the ring
    size_t bytes = 0;       // bytes waiting (not yet in the ring)
    std::atomic<size_t> limit;
    explicit Share(size_t l) : limit(l) {}
};

std::mutex serial_mutex;  // serialises the writers of the send ring and the shares
Share s_own{kSendQueueLimit};
Share s_peer{kPeerQueueLimit};
Share* s_begun = nullptr;         // the share whose front message is partly in the ring
std::atomic<size_t> s_queued{0};  // s_own.bytes + s_peer.bytes
bool s_peer_refusing = false;     // a peer message was refused since the last one taken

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

uint32_t ring_room(const shm::SendSegment* seg) {
    return shm::ring_free(shm::kSendCapacity, shm::load_pos(&seg->read_pos), shm::load_pos(&seg->write_pos));
}

// Copies as much as fits between write_pos and app's read_pos; returns the
// number of bytes taken. Caller holds serial_mutex.
uint32_t ring_write_locked(shm::SendSegment* seg, const uint8_t* src, size_t len) {
    uint32_t w = shm::load_pos(&seg->write_pos);
    uint32_t room = ring_room(seg);
    uint32_t n = len < room ? static_cast<uint32_t>(len) : room;
    if (n == 0) return 0;
    uint32_t nw = shm::ring_put(seg->data, shm::kSendCapacity, w, src, n);
    shm::store_pos(&seg->write_pos, nw);
    return n;
}

// The share whose message goes into the ring next, or none.
Share* next_share(const shm::SendSegment* seg) {
    if (s_begun) return s_begun;
    if (!s_own.msgs.empty()) return &s_own;
    const uint32_t used = shm::kSendCapacity - 1 - ring_room(seg);
    if (!s_peer.msgs.empty() && used < kPeerRingFill) return &s_peer;
    return nullptr;
}

// Moves waiting messages into the ring. Caller holds serial_mutex.
void flush_locked(shm::SendSegment* seg) {
    while (Share* sh = next_share(seg)) {
        const std::vector<uint8_t>& m = sh->msgs.front();
        const uint32_t n = ring_write_locked(seg, m.data() + sh->front_done, m.size() - sh->front_done);
        sh->front_done += n;
        sh->bytes -= n;
        if (sh->front_done < m.size()) {
            s_begun = sh;  // the ring is full: this message goes on first
            break;
        }
        sh->msgs.pop_front();
        sh->front_done = 0;
        s_begun = nullptr;
    }
    s_queued = s_own.bytes + s_peer.bytes;
}

void enqueue_locked(Share& sh, const uint8_t* src, size_t len) {
    sh.msgs.emplace_back(src, src + len);
    sh.bytes += len;
}

// Bytes the peers can hand over now: what goes into the ring at once (when
// nothing waits ahead of them) and the room left in their share. Caller
// holds serial_mutex.
size_t peer_room_locked(const shm::SendSegment* seg) {
    size_t now = 0;
    if (seg && !s_begun && s_own.msgs.empty() && s_peer.msgs.empty()) {
        const uint32_t room = ring_room(seg), used = shm::kSendCapacity - 1 - room;
        if (used < kPeerRingFill) now = std::min<size_t>(room, kPeerRingFill - used);
    }
    const size_t limit = s_peer.limit.load();
    return now + (s_peer.bytes < limit ? limit - s_peer.bytes : 0);
}

// Peer bytes are refused while direct-link mode is on (dropped) and wait
// (not taken) during a voice hold-off.
enum class PeerGate { Open, Drop, Wait };
PeerGate peer_gate() {
    if (!USARTINFO_SEND) return PeerGate::Drop;
    if (!is_can_send_usart_data()) return NET_run_info.direct_link.load() == 1 ? PeerGate::Drop : PeerGate::Wait;
    return PeerGate::Open;
}

void log_peer_refusal(size_t length) {
    if (s_peer_refusing) return;  // once per run of refusals: a flood does not flood the log
    log_w("send_usart_data: peers' share of the send queue full, %zu bytes refused", length);
    s_peer_refusing = true;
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

int send_usart_data(const void* bytes, int length) {
    shm::SendSegment* seg = USARTINFO_SEND;
    if (!seg || length < 0 || (length > 0 && !bytes)) return 0;
    if (!is_can_send_usart_data()) return 0;

    std::lock_guard<std::mutex> guard(serial_mutex);
    store_lock(seg, 1);
    const size_t len = static_cast<size_t>(length);
    if (len > 0) {
        flush_locked(seg);
        // Taken whole (ring and queue) or refused whole. What fits in the
        // ring at once does not count against the share.
        const size_t now = (!s_begun && s_own.msgs.empty()) ? ring_room(seg) : 0;
        const size_t rest = len > now ? len - now : 0;
        if (s_own.bytes + rest > s_own.limit.load()) {
            log_w("send_usart_data: send queue full, %d bytes refused", length);
            store_lock(seg, 0);
            return 0;
        }
        enqueue_locked(s_own, static_cast<const uint8_t*>(bytes), len);
        flush_locked(seg);
    }
    store_lock(seg, 0);
    return 1;
}

size_t send_usart_peer_stream(const void* bytes, size_t length) {
    shm::SendSegment* seg = USARTINFO_SEND;
    if (length == 0 || !bytes) return 0;
    switch (peer_gate()) {
        case PeerGate::Drop: return length;
        case PeerGate::Wait: return 0;
        case PeerGate::Open: break;
    }
    std::lock_guard<std::mutex> guard(serial_mutex);
    store_lock(seg, 1);
    flush_locked(seg);
    const size_t take = std::min(length, peer_room_locked(seg));
    const auto* src = static_cast<const uint8_t*>(bytes);
    for (size_t done = 0; done < take; done += kPeerStreamPiece)
        enqueue_locked(s_peer, src + done, std::min(kPeerStreamPiece, take - done));
    if (take) s_peer_refusing = false;
    flush_locked(seg);
    store_lock(seg, 0);
    return take;
}

bool send_usart_peer_message(const void* bytes, size_t length) {
    shm::SendSegment* seg = USARTINFO_SEND;
    if (length == 0 || !bytes) return true;
    if (peer_gate() != PeerGate::Open) return false;
    std::lock_guard<std::mutex> guard(serial_mutex);
    store_lock(seg, 1);
    flush_locked(seg);
    // A message cannot wait in its sender (a datagram, a WebSocket message
    // already read): the share takes it while it stays within the bound of
    // a whole message queue; a WebSocket client is then held (not read).
    const bool fits = s_peer.bytes + length <= kPeerMessageLimit;
    if (fits) {
        enqueue_locked(s_peer, static_cast<const uint8_t*>(bytes), length);
        s_peer_refusing = false;
        flush_locked(seg);
    } else {
        log_peer_refusal(length);
    }
    store_lock(seg, 0);
    return fits;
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

size_t usart_peer_room() {
    std::lock_guard<std::mutex> guard(serial_mutex);
    return peer_room_locked(USARTINFO_SEND);
}

void set_usart_send_queue_limit(size_t bytes) { s_own.limit = bytes; }
void set_usart_peer_queue_limit(size_t bytes) { s_peer.limit = bytes; }

void reset_usart_send_queue() {
    std::lock_guard<std::mutex> guard(serial_mutex);
    for (Share* sh : {&s_own, &s_peer}) {
        sh->msgs.clear();
        sh->front_done = 0;
        sh->bytes = 0;
    }
    s_begun = nullptr;
    s_queued = 0;
    s_peer_refusing = false;
    s_own.limit = kSendQueueLimit;
    s_peer.limit = kPeerQueueLimit;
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
