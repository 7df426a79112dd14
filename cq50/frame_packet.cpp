#include "frame_packet.h"

#include <cstdlib>
#include <cstring>

namespace {

void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

uint32_t calculateCRC(const uint8_t* data, uint32_t len)
{
    // Eight bytes at a time: the even and odd bytes of each word add into
    // four 16-bit lanes, folded before a lane can overflow (128 words add
    // at most 128 * 2 * 255 per lane). The byte loop was most of the cost
    // of packing a frame.
    constexpr uint64_t kLaneMask = 0x00FF00FF00FF00FFull;
    uint64_t total = 0;
    uint32_t i = 0;
    while (len - i >= 8) {
        uint64_t lanes = 0;
        uint32_t words = (len - i) / 8;
        if (words > 128) words = 128;
        for (uint32_t w = 0; w < words; ++w, i += 8) {
            uint64_t v;
            std::memcpy(&v, data + i, 8);
            lanes += (v & kLaneMask) + ((v >> 8) & kLaneMask);
        }
        total += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    }
    for (; i < len; ++i) total += data[i];
    return static_cast<uint32_t>(total);
}

void packImageData(const CQ50Image_t& frame, uint8_t** out, uint32_t* outLen)
{
    *out = nullptr;
    *outLen = 0;
    if (frame.size > UINT32_MAX - kPacketOverhead || (frame.size > 0 && frame.data == nullptr)) return;
    uint32_t total = frame.size + kPacketOverhead;
    auto* p = static_cast<uint8_t*>(std::malloc(total));
    if (p == nullptr) return;

    uint32_t exposureBits = 0;
    static_assert(sizeof exposureBits == sizeof frame.exposure, "float is 32 bits");
    std::memcpy(&exposureBits, &frame.exposure, sizeof exposureBits);

    putLe32(p, kPacketMagic);
    p[4] = kPacketVersion;
    std::memcpy(p + 5, kPacketTag, sizeof kPacketTag);
    putLe32(p + 13, exposureBits);
    putLe32(p + 17, static_cast<uint32_t>(frame.frameId));
    putLe32(p + 21, frame.size);
    if (frame.size > 0) std::memcpy(p + kPacketHeaderSize, frame.data, frame.size);
    putLe32(p + kPacketHeaderSize + frame.size, calculateCRC(p + 4, kPacketHeaderSize - 4 + frame.size));

    *out = p;
    *outLen = total;
}
