#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_packet.h"
#include "test_jpeg.h"

namespace {

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

TEST(FramePacket, LayoutAndChecksumForFramesOfEverySize)
{
    std::vector<uint8_t> jpeg = makeJpeg(160, 120, 3);
    ASSERT_GT(jpeg.size(), 100u);
    std::vector<uint8_t> ff(300, 0xFF);
    struct Case {
        const std::vector<uint8_t>* data;
        size_t size;
        float exposure;
        int32_t id;
    };
    const Case cases[] = {
        {&jpeg, 0, 0.0f, 0},
        {&jpeg, 1, 0.0127f, 255},
        {&ff, ff.size(), 0.5f, -1},
        {&jpeg, jpeg.size(), 0.0042f, 17},
    };
    for (const auto& c : cases) {
        CQ50Image_t frame;
        frame.data = const_cast<uint8_t*>(c.data->data());
        frame.size = static_cast<uint32_t>(c.size);
        frame.exposure = c.exposure;
        frame.frameId = c.id;
        uint8_t* p = nullptr;
        uint32_t len = 0;
        packImageData(frame, &p, &len);
        ASSERT_NE(p, nullptr);
        const uint32_t n = frame.size;
        ASSERT_EQ(len, n + 29);
        const uint8_t head[] = {0x33, 0xCC, 0xAA, 0x55, 1, '0', '3', '3', '2', '0', '5', '2', '2'};
        EXPECT_EQ(std::memcmp(p, head, sizeof head), 0);
        float exposure = 0;
        uint32_t bits = le32(p + 13);
        std::memcpy(&exposure, &bits, 4);
        EXPECT_EQ(exposure, c.exposure);
        EXPECT_EQ(static_cast<int32_t>(le32(p + 17)), c.id);
        EXPECT_EQ(le32(p + 21), n);
        EXPECT_EQ(std::memcmp(p + 25, c.data->data(), n), 0);
        uint32_t sum = 0;
        for (uint32_t i = 4; i <= n + 24; ++i) sum += p[i];
        EXPECT_EQ(le32(p + 25 + n), sum) << "frame of " << n << " bytes";
        std::free(p);
    }
}

TEST(FramePacket, ChecksumIsAByteSumThatWraps)
{
    const uint8_t small[] = {1, 2, 250};
    EXPECT_EQ(calculateCRC(small, 3), 253u);
    EXPECT_EQ(calculateCRC(small, 0), 0u);
    // 0xFF x 16843010 = 2^32 + 254
    std::vector<uint8_t> big(16843010, 0xFF);
    EXPECT_EQ(calculateCRC(big.data(), static_cast<uint32_t>(big.size())), 254u);
}
