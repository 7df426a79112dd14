#include "links/rtcm_forward.h"

#include <cstdio>
#include <cstring>

#include "links/usart_send.h"
#include "state/link_counters.h"

RTCMInfo_t RTCMInfo;

namespace {

constexpr uint32_t kCrc24qPoly = 0x864CFB;

// CRC-24Q a byte at a time: entry b is the register after b has gone
// through the eight bitwise steps (shift left, xor the polynomial when bit
// 24 is set). The resynchronisation checks a CRC for every candidate
// preamble, so a hostile stream costs one table step per byte, not eight.
struct Crc24qTable {
    uint32_t v[256];
    constexpr Crc24qTable() : v() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t crc = b << 16;
            for (int bit = 0; bit < 8; ++bit) {
                crc <<= 1;
                if (crc & 0x1000000) crc ^= kCrc24qPoly;
            }
            v[b] = crc & 0xFFFFFF;
        }
    }
    constexpr uint32_t operator[](size_t i) const { return v[i]; }
};
constexpr Crc24qTable kCrc24qTable;

// The longest frame (3 + 1023 + CRC 3) fits the buffer whole.
static_assert(3 + 1023 + 3 <= kRtcmFrameBufferSize, "frame buffer holds the longest frame and its CRC");
constexpr size_t kSentenceSize = 1024;
// Body bytes that would land at this position of the sentence or beyond are
// not copied, so the five tail characters ("*XX\r\n") still fit.
constexpr size_t kBodyLimit = 1018;

// The first 12 bits of the body; bits a short body does not have count as 0
// (never read from a previous frame's leftovers).
uint16_t message_number(const RTCMInfo_t& r) {
    const int body_len = r.frame_length - 3;
    if (body_len <= 0) return 0;
    const int low = body_len >= 2 ? (r.frame[4] >> 4) : 0;
    return static_cast<uint16_t>((r.frame[3] << 4) | low);
}

// "$PKRM,RTCM<n>,<len>," + raw body + "*XX\r\n", XOR of everything after '$'.
void forward_transformation_message(const RTCMInfo_t& r) {
    char out[kSentenceSize] = {};
    const int body_len = r.frame_length - 3;
    int n = std::snprintf(out, sizeof out, "$PKRM,RTCM%d,%d,", static_cast<int>(r.message), body_len);
    if (n < 0) return;
    size_t pos = static_cast<size_t>(n);
    for (int i = 0; i < body_len && pos < kBodyLimit; ++i) out[pos++] = static_cast<char>(r.frame[3 + i]);
    uint8_t sum = 0;
    for (size_t i = 1; i < pos; ++i) sum ^= static_cast<uint8_t>(out[i]);
    std::snprintf(out + pos, sizeof out - pos, "*%02X\r\n", sum);
    send_usart_data(out, static_cast<int>(pos + 5));
}

// A whole candidate is held: true when its CRC checks (then it is counted
// and, for 1021..1027, forwarded), false after the CRC error line.
bool end_of_frame(RTCMInfo_t& r) {
    const uint32_t computed = RTCM_crc_octets(r.frame, r.frame_length);
    if (computed != r.received_crc) {
        std::printf("$PKRM,DEBUG,RTCM CRC ERROR,R:%X,C:%X\r\n", static_cast<unsigned>(r.received_crc),
                    static_cast<unsigned>(computed));
        std::fflush(stdout);
        return false;
    }
    r.message = message_number(r);
    count_rtcm_message(r.message);
    if (r.message >= 1021 && r.message <= 1027) forward_transformation_message(r);
    return true;
}

// 3 + body length from the two length bytes held after the preamble.
uint16_t claimed_length(const RTCMInfo_t& r) {
    return static_cast<uint16_t>(3 + (((r.frame[1] & 0x03) << 8) | r.frame[2]));
}

// Drops the held bytes before the first preamble at or after `from`.
void drop_until_preamble(RTCMInfo_t& r, size_t from = 0) {
    const void* next = r.count > from ? std::memchr(r.frame + from, 0xD3, r.count - from) : nullptr;
    if (!next) {
        r.count = 0;
        return;
    }
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(next) - r.frame);
    r.count = static_cast<uint16_t>(r.count - at);
    std::memmove(r.frame, r.frame + at, r.count);
}

// The candidate at frame[0] failed: hunting goes on from the byte after
// its preamble, over the bytes already held.
void drop_preamble(RTCMInfo_t& r) { drop_until_preamble(r, 1); }

// Decides what the held bytes are: an incomplete candidate (wait for more),
// a whole frame (checked, reported, gone), or no frame (preamble dropped,
// look again). Ends with frame[] empty or holding an incomplete candidate.
void settle(RTCMInfo_t& r) {
    for (;;) {
        if (r.count == 0) {
            r.state = kRtcmHunt;
            return;
        }
        if (r.count >= 2 && (r.frame[1] & 0xFC) != 0) {  // reserved bits set: no frame starts here
            drop_preamble(r);
            continue;
        }
        if (r.count < 3) {
            r.state = r.count == 1 ? kRtcmLength1 : kRtcmLength2;
            return;
        }
        r.frame_length = claimed_length(r);  // at most 1026: frame[] holds it and its CRC
        if (r.count < r.frame_length + 3u) {
            r.state = r.count < r.frame_length ? kRtcmBody : kRtcmCrc;
            return;
        }
        const uint8_t* t = r.frame + r.frame_length;
        r.received_crc = (static_cast<uint32_t>(t[0]) << 16) | (static_cast<uint32_t>(t[1]) << 8) | t[2];
        if (end_of_frame(r)) {
            // Bytes held behind the frame (a failed candidate that covered
            // it) are looked at next.
            r.count = static_cast<uint16_t>(r.count - (r.frame_length + 3u));
            std::memmove(r.frame, r.frame + r.frame_length + 3u, r.count);
            if (r.count) drop_until_preamble(r);
        } else {
            drop_preamble(r);
        }
    }
}

void feed(RTCMInfo_t& r, uint8_t b) {
    if (r.count == 0 && b != 0xD3) return;  // hunting: only a preamble starts a candidate
    r.frame[r.count++] = b;
    settle(r);
}

}  // namespace

uint32_t RTCM_crc_octets(const uint8_t* bytes, int length) {
    uint32_t crc = 0;
    for (int i = 0; i < length; ++i) crc = ((crc << 8) ^ kCrc24qTable[((crc >> 16) ^ bytes[i]) & 0xFF]) & 0xFFFFFF;
    return crc;
}

void DecoderRTCM1021_1027(const uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) feed(RTCMInfo, bytes[i]);
}

void rtcm_reset() {
    // The candidate held last can never be completed now; whole frames
    // behind its preamble still count (a lone 0xD3 00 claiming 217 bytes
    // in front of the old stream's last frame).
    while (RTCMInfo.count) {
        drop_preamble(RTCMInfo);
        settle(RTCMInfo);
    }
    std::memset(&RTCMInfo, 0, sizeof RTCMInfo);
}

namespace {

// Frame check in constant work per input byte, whatever the bytes.
//
// CRC-24Q has initial value 0 and no final xor, so a frame followed by its
// own CRC has a CRC of 0, and the CRC of bytes b[i..e) is 0 exactly when
//   P(e) == P(i),   P(k) = sum over j < k of b[j] * x^(-8j)   (mod G)
// (multiply the CRC by the unit x^(-8(e-1)) to see it). P is built once per
// byte, so checking a candidate frame at any position is one comparison,
// instead of a CRC over up to 1026 bytes for every 0xD3 that looks like a
// preamble (a stream of "D3 03 ..." cost that at every byte).
constexpr uint32_t kGenerator = 0x1000000 | kCrc24qPoly;  // G, with x^24

struct CheckTables {
    uint32_t times_x_inv8[256];  // low byte v of q: what q * x^-8 owes to it
    uint32_t reduce[128];        // h * x^24 mod G, for the bits above the register
};

const CheckTables& check_tables() {
    static const CheckTables t = [] {
        CheckTables k{};
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t a = v;
            for (int i = 0; i < 8; ++i) a = (a & 1) ? (a ^ kGenerator) >> 1 : a >> 1;
            k.times_x_inv8[v] = a;
        }
        for (uint32_t h = 0; h < 128; ++h) {
            uint32_t r = h << 24;
            for (int bit = 30; bit >= 24; --bit)
                if (r & (1u << bit)) r ^= kGenerator << (bit - 24);
            k.reduce[h] = r;
        }
        return k;
    }();
    return t;
}

// P(k) for the k of one scan; the scan only moves forward and never looks
// further back than one frame, so a small window holds what it needs.
class FramePrefix {
public:
    FramePrefix(const uint8_t* bytes) : b_(bytes), t_(check_tables()) { p_[0] = 0; }
    uint32_t at(size_t k) {
        while (done_ < k) {
            const uint8_t v = b_[done_];
            uint32_t acc = 0;
            for (int bit = 0; bit < 8; ++bit) acc ^= (q_ << bit) & (0u - ((v >> bit) & 1u));
            acc = (acc & 0xFFFFFF) ^ t_.reduce[acc >> 24];
            p_[(done_ + 1) & kMask] = p_[done_ & kMask] ^ acc;
            q_ = (q_ >> 8) ^ t_.times_x_inv8[q_ & 0xFF];  // x^-8(done+1)
            ++done_;
        }
        return p_[k & kMask];
    }

private:
    static constexpr size_t kWindow = 2048;  // > the longest frame (1029 bytes with its CRC)
    static constexpr size_t kMask = kWindow - 1;
    const uint8_t* b_;
    const CheckTables& t_;
    size_t done_ = 0;  // P is known up to here
    uint32_t q_ = 1;   // x^-8(done_) mod G
    uint32_t p_[kWindow];
};

}  // namespace

size_t rtcm_sendable_prefix(const uint8_t* b, size_t n) {
    constexpr size_t kHeader = 3, kCrc = 3;
    FramePrefix prefix(b);
    size_t i = 0;
    while (i < n) {
        const void* d3 = std::memchr(b + i, 0xD3, n - i);
        if (d3 == nullptr) return n;
        i = static_cast<size_t>(static_cast<const uint8_t*>(d3) - b);
        if (n - i < kHeader) return i;  // a frame may start here: wait for its header
        if ((b[i + 1] & 0xFC) != 0) {   // reserved bits set: not a frame start
            ++i;
            continue;
        }
        const size_t body = (static_cast<size_t>(b[i + 1] & 0x03) << 8) | b[i + 2];
        const size_t frame = kHeader + body + kCrc;
        if (n - i < frame) return i;  // the frame is not all in yet
        if (prefix.at(i) != prefix.at(i + frame)) {
            ++i;  // an ordinary byte that looked like a preamble
            continue;
        }
        i += frame;
    }
    return n;
}
