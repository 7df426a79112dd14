// The bridge loop on in-memory segments and a socket pair standing in for
// the UART.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge.h"

namespace {

using shm::kRecvCapacity;
using shm::kSendCapacity;

struct Fixture : ::testing::Test {
    std::unique_ptr<shm::RecvSegment> recv = std::make_unique<shm::RecvSegment>();
    std::unique_ptr<shm::SendSegment> send = std::make_unique<shm::SendSegment>();
    int uart = -1;   // app's side
    int board = -1;  // the board's side

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        uart = sv[0];
        board = sv[1];
        fcntl(uart, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        if (uart >= 0) close(uart);
        if (board >= 0) close(board);
    }

    static std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
        return v;
    }

    // Fills the send ring as linkhub would, starting at read_pos = r.
    void queue_send(uint32_t r, const std::vector<uint8_t>& bytes) {
        send->read_pos = r;
        send->write_pos =
            shm::ring_put(send->data, kSendCapacity, r, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    std::vector<uint8_t> board_reads_all() {
        std::vector<uint8_t> got;
        uint8_t buf[65536];
        fcntl(board, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(board, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
        return got;
    }
};

TEST_F(Fixture, ReceivedBytesWrapAroundTheRingInOrder) {
    recv->write_pos = kRecvCapacity - 50;
    auto bytes = pattern(330);  // three full 100-byte reads and a short one in one turn
    ASSERT_EQ(write(board, bytes.data(), bytes.size()), 330);
    app::Bridge b(uart, recv.get(), send.get());
    b.receive();
    EXPECT_EQ(recv->write_pos, 280u);
    EXPECT_EQ(0, memcmp(recv->data + kRecvCapacity - 50, bytes.data(), 50));
    EXPECT_EQ(0, memcmp(recv->data, bytes.data() + 50, 280));
}

TEST_F(Fixture, ForeignWritePositionRestartsAtZero) {
    recv->write_pos = 999999;
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(write(board, bytes, 3), 3);
    app::Bridge b(uart, recv.get(), send.get());
    b.receive();
    EXPECT_EQ(recv->write_pos, 2u);  // first byte dropped
    EXPECT_EQ(recv->data[0], 2);
}

TEST_F(Fixture, SendRingPiecesReachTheBoardInOrder) {
    struct Case {
        uint32_t r;
        uint32_t n;
    } cases[] = {{20000, 880}, {0, kSendCapacity - 1}, {20000, 440}, {5, 1}};
    for (const Case& c : cases) {
        auto bytes = pattern(c.n, static_cast<uint8_t>(c.r));
        queue_send(c.r, bytes);
        app::Bridge b(uart, recv.get(), send.get());
        std::vector<uint8_t> got;
        for (int i = 0; i < 1000 && got.size() < bytes.size(); ++i) {
            b.drain();
            auto more = board_reads_all();
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, bytes) << "r=" << c.r << " n=" << c.n;
        EXPECT_EQ(send->read_pos, send->write_pos);
    }
}

TEST_F(Fixture, PartialWriteKeepsTheRestInTheRing) {
    int small = 4096;
    setsockopt(uart, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(board, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto bytes = pattern(kSendCapacity - 1, 3);
    queue_send(100, bytes);
    app::Bridge b(uart, recv.get(), send.get());
    b.drain();
    ASSERT_TRUE(b.send_waiting()) << "socket took everything; test needs a smaller buffer";
    uint32_t r = send->read_pos;
    EXPECT_NE(r, send->write_pos);
    std::vector<uint8_t> got = board_reads_all();
    // read_pos covers exactly what the line took.
    EXPECT_EQ((r + kSendCapacity - 100) % kSendCapacity, got.size());
    for (int i = 0; i < 10000 && got.size() < bytes.size(); ++i) {
        b.drain();
        auto more = board_reads_all();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, bytes);
    EXPECT_FALSE(b.send_waiting());
}

TEST_F(Fixture, FailedWriteDropsThePieceAndMovesOn) {
    close(board);
    board = -1;
    queue_send(10, pattern(100));
    app::Bridge b(uart, recv.get(), send.get());
    testing::internal::CaptureStdout();
    b.drain();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ql_UART_Write fail\r");
    EXPECT_EQ(send->read_pos, 110u);
}

TEST_F(Fixture, OutOfRangeWritePositionReadsNothingPastTheRing) {
    send->read_pos = 20430;
    send->write_pos = 0xFFFFFFF0u;  // treated as 0: the 10 bytes up to the end
    app::Bridge b(uart, recv.get(), send.get());
    b.drain();
    EXPECT_EQ(board_reads_all().size(), 10u);
    EXPECT_EQ(send->read_pos, 0u);
}

}  // namespace
