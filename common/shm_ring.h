// Layout of the two shared-memory segments between app and linkhub, and the
// ring arithmetic that every producer and consumer of a byte ring uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shm {

constexpr int kRecvKey = 1234;  // board -> linkhub
constexpr int kSendKey = 4321;  // linkhub -> board
constexpr size_t kSegmentSize = 20480;
constexpr uint32_t kRecvCapacity = 20448;
constexpr uint32_t kSendCapacity = 20440;

// Positions are written by one side and read by the other: publish with
// release after the data bytes, read with acquire before the data bytes.
inline uint32_t load_pos(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_pos(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

struct RecvSegment {
    uint32_t write_pos;       // next index app stores into; written by app only
    uint32_t command_cursor;  // linkhub's command consumer position, kept across
                              // linkhub restarts; app never touches it
    uint32_t reserved8;       // zeroed by app on attach
    uint32_t wake_armed;      // 1 while linkhub sleeps waiting for board bytes
                              // (board_wake.h); app takes it back to 0
    uint8_t data[kRecvCapacity];
};

struct SendSegment {
    uint32_t write_pos;  // written by linkhub only
    uint32_t read_pos;   // written by app only
    uint32_t lock;       // 1 while a linkhub thread copies a message in
    uint8_t data[kSendCapacity];
};

static_assert(offsetof(RecvSegment, write_pos) == 0, "recv write_pos");
static_assert(offsetof(RecvSegment, command_cursor) == 4, "recv command cursor");
static_assert(offsetof(RecvSegment, reserved8) == 8, "recv reserved word");
static_assert(offsetof(RecvSegment, wake_armed) == 12, "recv wake word");
static_assert(offsetof(RecvSegment, data) == 16, "recv data");
static_assert(sizeof(RecvSegment) <= kSegmentSize, "recv fits");
static_assert(offsetof(SendSegment, write_pos) == 0, "send write_pos");
static_assert(offsetof(SendSegment, read_pos) == 4, "send read_pos");
static_assert(offsetof(SendSegment, lock) == 8, "send lock");
static_assert(offsetof(SendSegment, data) == 12, "send data");
static_assert(sizeof(SendSegment) <= kSegmentSize, "send fits");

// What a consumer at position r may take from a ring of capacity K whose
// producer stands at w: one or two pieces, and the position after them.
struct Pieces {
    uint32_t first_off = 0;
    uint32_t first_len = 0;
    uint32_t second_len = 0;  // second piece always starts at index 0
    uint32_t new_pos = 0;
    uint32_t total() const { return first_len + second_len; }
};

// Positions out of range (>= K) are treated as 0, so no piece ever reaches
// past the ring whatever the other side wrote.
inline Pieces ring_pieces(uint32_t K, uint32_t r, uint32_t w) {
    Pieces p;
    if (r >= K) r = 0;
    if (w >= K) w = 0;
    p.new_pos = r;
    if (r == w) return p;
    uint32_t n = (r < w) ? w - r : w + K - r;
    p.first_off = r;
    if (r + n < K) {
        p.first_len = n;
        p.new_pos = r + n;
    } else {
        p.first_len = K - r;
        p.second_len = r + n - K;
        p.new_pos = r + n - K;
    }
    return p;
}

// Number of bytes a producer at w can still add before reaching a reader at r
// without overwriting unread bytes (one slot stays free: r == w means empty).
inline uint32_t ring_free(uint32_t K, uint32_t r, uint32_t w) {
    if (r >= K) r = 0;
    if (w >= K) w = 0;
    uint32_t used = (w >= r) ? w - r : w + K - r;
    return K - 1 - used;
}

// Producer side: copy len bytes into data at w (wrapping), return the new w.
// The caller publishes it with store_pos after the copy.
uint32_t ring_put(uint8_t* data, uint32_t K, uint32_t w, const uint8_t* src, uint32_t len);

}  // namespace shm
