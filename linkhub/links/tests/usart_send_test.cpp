#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "links/usart_send.h"
#include "send_capture.h"
#include "state/state.h"
#include "sys_seam.h"

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void start_voice_hold(double seconds_ago) {
    timespec now = sys::monotonic();
    double t = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9 - seconds_ago;
    NET_run_info.voice_start_sec = static_cast<int32_t>(t);
    NET_run_info.voice_start_nsec = static_cast<int32_t>((t - static_cast<int32_t>(t)) * 1e9);
    NET_run_info.voice_hold = 1;
}

class UsartSend : public ::testing::Test {
protected:
    void SetUp() override { state_reset_for_tests(); }
    void TearDown() override { SetUp(); }
    SendCapture cap;
};

TEST_F(UsartSend, MessageReachesRingAndLengthZeroChangesNothing) {
    send_usart_data("GET,ALL\r\n", 10);
    EXPECT_EQ(cap.seg.write_pos, 10u);
    EXPECT_EQ(cap.seg.lock, 0u);
    send_usart_data("x", 0);
    EXPECT_EQ(cap.seg.write_pos, 10u);
    EXPECT_EQ(cap.seg.lock, 0u);
    EXPECT_EQ(cap.drain(), std::string("GET,ALL\r\n\0", 10));
}

TEST_F(UsartSend, GateRefusals) {
    struct Case {
        uint8_t direct_link;
        uint32_t lock;
        double voice_ago;  // < 0: no hold-off
        int expect;
    } cases[] = {
        // A lock word left at 1 (another thread copying) does not refuse.
        {1, 0, -1, 0}, {0, 1, -1, 1}, {1, 1, -1, 0}, {0, 0, 1.9, 0}, {0, 0, 2.05, 1}, {0, 0, -1, 1},
    };
    for (const Case& c : cases) {
        NET_run_info.direct_link = c.direct_link;
        cap.seg.lock = c.lock;
        NET_run_info.voice_hold = 0;
        if (c.voice_ago >= 0) start_voice_hold(c.voice_ago);
        EXPECT_EQ(is_can_send_usart_data(), c.expect)
            << "direct " << int(c.direct_link) << " lock " << c.lock << " voice " << c.voice_ago;
        uint32_t before = cap.seg.write_pos;
        send_usart_data("abc", 3);
        EXPECT_EQ(cap.seg.write_pos - before, c.expect ? 3u : 0u);
        cap.seg.lock = 0;
        cap.drain();
    }
}

// Two threads (the main loop and the heartbeat) send at once: each waits
// for the other's copy instead of dropping its message, and no message is
// cut into the other's.
TEST_F(UsartSend, ConcurrentSendersLoseNothingAndNeverInterleave) {
    constexpr int kMessages = 4000;
    std::atomic<bool> done{false};
    std::string got;
    std::thread drainer([&] {
        while (!done.load()) got += cap.drain();
    });
    auto sender = [](char tag) {
        for (int i = 0; i < kMessages; ++i) {
            char msg[32];
            int n = std::snprintf(msg, sizeof msg, "<%c%05d>", tag, i);
            send_usart_data(msg, n);
        }
    };
    std::thread a(sender, 'A'), b(sender, 'B');
    a.join();
    b.join();
    done = true;
    drainer.join();
    got += cap.drain_all();
    ASSERT_EQ(got.size(), 2u * kMessages * 8);
    int next[2] = {0, 0};
    for (size_t off = 0; off < got.size(); off += 8) {
        ASSERT_EQ(got[off], '<') << off;
        ASSERT_EQ(got[off + 7], '>') << off;
        int who = got[off + 1] == 'A' ? 0 : 1;
        ASSERT_EQ(std::atoi(got.substr(off + 2, 5).c_str()), next[who]++) << off;
    }
    EXPECT_EQ(next[0], kMessages);
    EXPECT_EQ(next[1], kMessages);
}

TEST_F(UsartSend, VoiceHoldClearsAfterTwoSeconds) {
    start_voice_hold(1.9);
    send_usart_data("a", 1);
    EXPECT_EQ(cap.seg.write_pos, 0u);
    EXPECT_EQ(NET_run_info.voice_hold.load(), 1);
    start_voice_hold(2.0);
    send_usart_data("b", 1);
    EXPECT_EQ(NET_run_info.voice_hold.load(), 0);
    EXPECT_EQ(cap.drain(), "b");
}

TEST_F(UsartSend, NeverOverwritesUnreadBytesAndKeepsOrder) {
    // app has not taken anything yet: the ring holds capacity - 1 bytes,
    // the rest waits and follows as app drains, in order.
    std::string a = pattern(15000, 1), b = pattern(15000, 2), c = pattern(3000, 3);
    send_usart_data(a.data(), static_cast<int>(a.size()));
    send_usart_data(b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(cap.seg.write_pos, shm::kSendCapacity - 1);
    EXPECT_EQ(usart_send_queued(), a.size() + b.size() - (shm::kSendCapacity - 1));
    EXPECT_EQ(cap.drain(), (a + b).substr(0, shm::kSendCapacity - 1));
    // A later message lines up behind what waits, even though there is room.
    send_usart_data(c.data(), static_cast<int>(c.size()));
    EXPECT_EQ(cap.drain_all(), (a + b + c).substr(shm::kSendCapacity - 1));
}

TEST_F(UsartSend, WrapsAroundTheRingEnd) {
    cap.seg.write_pos = cap.seg.read_pos = 20000;
    std::string m = pattern(1000, 4);
    send_usart_data(m.data(), static_cast<int>(m.size()));
    EXPECT_EQ(cap.seg.write_pos, 560u);
    EXPECT_EQ(cap.drain(), m);
}

TEST_F(UsartSend, OverlongMessageRefusedWhole) {
    set_usart_send_queue_limit(1000);
    std::string big = pattern(shm::kSendCapacity - 1 + 1001, 5);
    send_usart_data(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(cap.seg.write_pos, 0u);
    EXPECT_EQ(usart_send_queued(), 0u);
    std::string fits = pattern(shm::kSendCapacity - 1 + 1000, 6);
    send_usart_data(fits.data(), static_cast<int>(fits.size()));
    EXPECT_EQ(usart_send_queued(), 1000u);
    send_usart_data("z", 1);  // queue full: refused whole, the rest untouched
    EXPECT_EQ(usart_send_queued(), 1000u);
    EXPECT_EQ(cap.drain_all(), fits);
}

TEST_F(UsartSend, QueueHeldWhileDirectLink) {
    std::string m = pattern(shm::kSendCapacity + 500, 7);
    send_usart_data(m.data(), static_cast<int>(m.size()));
    std::string got = cap.drain();
    NET_run_info.direct_link = 1;
    flush_usart_send_queue();
    EXPECT_EQ(cap.drain(), "");
    NET_run_info.direct_link = 0;
    got += cap.drain_all();
    EXPECT_EQ(got, m);
}

TEST_F(UsartSend, RestartKeepsPendingBytesAndRepairsBadPosition) {
    cap.seg.read_pos = 100;
    cap.seg.write_pos = 300;
    attach_send_segment(&cap.seg);
    EXPECT_EQ(cap.seg.write_pos, 300u);
    cap.seg.write_pos = 99999;
    attach_send_segment(&cap.seg);
    EXPECT_EQ(cap.seg.write_pos, 100u);
}

// 200 KB from the main thread while one thread plays app, draining in small
// bites, and another sends short lines as the heartbeat does: the big
// message arrives intact and in one piece; every short line stays whole.
TEST_F(UsartSend, LargeMessageIntactWithConcurrentDrain) {
    std::string big = pattern(200 * 1024, 8);
    for (auto& ch : big) ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
    std::atomic<bool> done{false}, beating{true};
    std::string received;
    std::thread app([&] {
        while (!done.load() || usart_send_queued() > 0 ||
               shm::load_pos(&cap.seg.read_pos) != shm::load_pos(&cap.seg.write_pos)) {
            received += cap.drain();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread heart([&] {
        while (beating.load()) {
            send_usart_data("HEART,1\r\n", 9);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send_usart_data(big.data(), static_cast<int>(big.size()));
    while (usart_send_queued() > 0) {
        flush_usart_send_queue();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    beating = false;
    heart.join();
    done = true;
    app.join();
    received += cap.drain();
    size_t at = received.find(big);
    ASSERT_NE(at, std::string::npos);
    std::string others = received.substr(0, at) + received.substr(at + big.size());
    EXPECT_EQ(others.size() % 9, 0u);
    for (size_t i = 0; i < others.size(); i += 9) EXPECT_EQ(others.substr(i, 9), "HEART,1\r\n");
}

// app taking at most max bytes of the ring, as the UART carries them.
std::string take(SendCapture& cap, size_t max) {
    shm::Pieces p = shm::ring_pieces(shm::kSendCapacity, shm::load_pos(&cap.seg.read_pos),
                                     shm::load_pos(&cap.seg.write_pos));
    std::string out(reinterpret_cast<const char*>(cap.seg.data) + p.first_off, p.first_len);
    out.append(reinterpret_cast<const char*>(cap.seg.data), p.second_len);
    if (out.size() > max) out.resize(max);
    shm::store_pos(&cap.seg.read_pos, (shm::load_pos(&cap.seg.read_pos) + out.size()) % shm::kSendCapacity);
    return out;
}

// A peer floods toward the board while the module sends its own lines: the
// peer is taken only as far as its share has room (the rest stays with the
// caller), the own lines are never refused, each arrives whole, and each
// waits behind at most kPeerRingFill of peer bytes plus one piece.
TEST_F(UsartSend, PeerFloodNeverCrowdsOutOwnMessages) {
    std::string flood = pattern(300 * 1024, 9);
    for (auto& ch : flood) ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
    size_t offered = 0;
    std::string received;
    std::vector<size_t> sent_at;  // bytes the board had when each own line was sent
    for (int round = 0; offered < flood.size(); ++round) {
        offered += send_usart_peer_stream(flood.data() + offered, flood.size() - offered);
        EXPECT_LE(usart_send_queued(), kPeerQueueLimit);
        if (round % 3 == 0) {
            char line[32];
            int n = std::snprintf(line, sizeof line, "HEART,%04d\r\n", static_cast<int>(sent_at.size()));
            sent_at.push_back(received.size());
            ASSERT_EQ(send_usart_data(line, n), 1) << round;
        }
        received += take(cap, 2300);  // 50 ms of the UART
        flush_usart_send_queue();
        ASSERT_LT(round, 100000);
    }
    received += cap.drain_all();
    std::string peer_part;
    size_t next = 0;
    for (size_t i = 0; i < received.size();) {
        if (received.compare(i, 6, "HEART,") == 0) {
            ASSERT_LT(next, sent_at.size());
            ASSERT_EQ(std::atoi(received.substr(i + 6, 4).c_str()), static_cast<int>(next)) << i;
            ASSERT_EQ(received.substr(i + 10, 2), "\r\n");
            EXPECT_LE(i - sent_at[next], kPeerRingFill + kPeerStreamPiece) << next;
            ++next;
            i += 12;
        } else {
            peer_part += received[i++];
        }
    }
    EXPECT_EQ(next, sent_at.size());
    EXPECT_EQ(peer_part, flood);
}

TEST_F(UsartSend, PeerShareLimitsGateAndWholeMessages) {
    set_usart_peer_queue_limit(4000);
    // The ring takes kPeerRingFill, the share 4000; the rest stays with the caller.
    std::string s = pattern(50000, 10);
    EXPECT_EQ(send_usart_peer_stream(s.data(), s.size()), kPeerRingFill + 4000u);
    EXPECT_EQ(usart_peer_room(), 0u);
    EXPECT_EQ(send_usart_peer_stream(s.data(), s.size()), 0u);
    // A message cannot wait in its sender: taken whole while the peers'
    // waiting bytes stay within kPeerMessageLimit, refused whole beyond.
    EXPECT_TRUE(send_usart_peer_message("datagram", 8));
    const std::string over(kPeerMessageLimit - 4000 - 8 + 1, 'o');
    EXPECT_FALSE(send_usart_peer_message(over.data(), over.size()));
    // The module's own line goes first, although peer bytes wait.
    EXPECT_EQ(send_usart_data("OWN\r\n", 5), 1);
    EXPECT_EQ(cap.drain_all(), s.substr(0, kPeerRingFill) + "OWN\r\n" + s.substr(kPeerRingFill, 4000) + "datagram");
    // Direct-link mode: a stream's bytes are all taken and dropped, a
    // message refused. Voice hold-off: nothing taken, nothing lost.
    NET_run_info.direct_link = 1;
    EXPECT_EQ(send_usart_peer_stream("abc", 3), 3u);
    EXPECT_FALSE(send_usart_peer_message("abc", 3));
    NET_run_info.direct_link = 0;
    start_voice_hold(0.5);
    EXPECT_EQ(send_usart_peer_stream("abc", 3), 0u);
    NET_run_info.voice_hold = 0;
    EXPECT_EQ(send_usart_peer_stream("abc", 3), 3u);
    EXPECT_EQ(cap.drain_all(), "abc");
}

}  // namespace
