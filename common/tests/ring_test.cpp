// Ring arithmetic of the shared-memory rings: consumer pieces, producer
// copy, free space.
#include <gtest/gtest.h>

#include <vector>

#include "shm_ring.h"

namespace {

using shm::kRecvCapacity;
using shm::kSendCapacity;

TEST(RingPieces, ConsumerCases) {
    struct Case {
        uint32_t K, r, w;
        uint32_t first_off, first_len, second_len, new_pos;
    } cases[] = {
        // receive ring: producer just wrapped after index 20447
        {kRecvCapacity, 20000, 0, 20000, 448, 0, 0},
        // receive ring: two pieces, 48 from 20400 and 100 from 0
        {kRecvCapacity, 20400, 100, 20400, 48, 100, 100},
        // send ring: 440 from 20000, then 440 from 0
        {kSendCapacity, 20000, 440, 20000, 440, 440, 440},
        // send ring: one piece of 20439
        {kSendCapacity, 0, 20439, 0, 20439, 0, 20439},
        // send ring drained to the end: empty afterwards
        {kSendCapacity, 20000, 0, 20000, 440, 0, 0},
        // nothing to do
        {kSendCapacity, 123, 123, 0, 0, 0, 123},
        // last byte only
        {kSendCapacity, kSendCapacity - 1, 0, kSendCapacity - 1, 1, 0, 0},
        // positions out of range count as 0: nothing past the ring
        {kSendCapacity, 0, 0xFFFFFFFFu, 0, 0, 0, 0},
        {kSendCapacity, 50000, 10, 0, 10, 0, 10},
    };
    for (const Case& c : cases) {
        shm::Pieces p = shm::ring_pieces(c.K, c.r, c.w);
        SCOPED_TRACE(testing::Message() << "K=" << c.K << " r=" << c.r << " w=" << c.w);
        if (c.first_len) {
            EXPECT_EQ(p.first_off, c.first_off);
        }
        EXPECT_EQ(p.first_len, c.first_len);
        EXPECT_EQ(p.second_len, c.second_len);
        EXPECT_EQ(p.new_pos, c.new_pos);
        EXPECT_LE(p.first_off + p.first_len, c.K);
        EXPECT_LE(p.second_len, c.K);
    }
}

TEST(RingPut, ProducerWrapsAndConsumerGetsTheSameBytes) {
    for (uint32_t start : {0u, 100u, kSendCapacity - 7, kSendCapacity - 1}) {
        std::vector<uint8_t> ring(kSendCapacity, 0);
        std::vector<uint8_t> msg(1000);
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + 1);
        uint32_t w = shm::ring_put(ring.data(), kSendCapacity, start, msg.data(), 1000);
        EXPECT_EQ(w, (start + 1000) % kSendCapacity);
        shm::Pieces p = shm::ring_pieces(kSendCapacity, start, w);
        std::vector<uint8_t> got(ring.begin() + p.first_off, ring.begin() + p.first_off + p.first_len);
        got.insert(got.end(), ring.begin(), ring.begin() + p.second_len);
        EXPECT_EQ(got, msg) << "start " << start;
        EXPECT_EQ(p.new_pos, w);
    }
}

TEST(RingPut, EmptyPutAndExactEnd) {
    std::vector<uint8_t> ring(16, 0);
    const uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(shm::ring_put(ring.data(), 16, 5, b, 0), 5u);
    EXPECT_EQ(shm::ring_put(ring.data(), 16, 12, b, 4), 0u);  // lands exactly on the end
    EXPECT_EQ(shm::ring_put(ring.data(), 16, 99, b, 2), 2u);  // foreign position restarts at 0
    EXPECT_EQ(ring[0], 1);
}

TEST(RingFree, OneSlotStaysFree) {
    EXPECT_EQ(shm::ring_free(kSendCapacity, 0, 0), kSendCapacity - 1);
    EXPECT_EQ(shm::ring_free(kSendCapacity, 0, kSendCapacity - 1), 0u);
    EXPECT_EQ(shm::ring_free(kSendCapacity, 10, 9), 0u);
    EXPECT_EQ(shm::ring_free(kSendCapacity, 20000, 440), kSendCapacity - 1 - 880);
}

}  // namespace
