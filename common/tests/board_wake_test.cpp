// The wake-up hand-shake between app and linkhub (board_wake.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "board_wake.h"

namespace {

std::unique_ptr<shm::RecvSegment> segment() { return std::make_unique<shm::RecvSegment>(); }

// linkhub's listener: a datagram socket bound at path.
int listen_at(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int datagrams_waiting(int fd) {
    int n = 0;
    char buf[8];
    while (recv(fd, buf, sizeof buf, 0) == 1) ++n;
    return n;
}

}  // namespace

TEST(BoardWake, ArmedOnlyWhileTheBoardHasNotMovedAndTakenOnce) {
    auto s = segment();
    s->write_pos = 100;
    EXPECT_FALSE(board_wake::take(s.get()));  // not armed: app sends nothing

    EXPECT_TRUE(board_wake::arm(s.get(), 100));
    EXPECT_EQ(s->wake_armed, 1u);
    EXPECT_TRUE(board_wake::take(s.get()));  // one wake-up per sleep
    EXPECT_FALSE(board_wake::take(s.get()));
    EXPECT_EQ(s->wake_armed, 0u);

    EXPECT_FALSE(board_wake::arm(s.get(), 99));  // bytes came meanwhile: do not sleep
    EXPECT_EQ(s->wake_armed, 0u);

    EXPECT_TRUE(board_wake::arm(s.get(), 100));
    board_wake::disarm(s.get());  // woken by something else
    EXPECT_FALSE(board_wake::take(s.get()));
}

// One position at a time, each published while the other side may be just
// going to sleep: every publication must end the sleep (a lost wake-up
// leaves the sleeper waiting past its deadline, as nothing else comes).
TEST(BoardWake, NoWakeUpIsLostWhenPublishAndSleepRace) {
    auto s = segment();
    int efd = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    constexpr uint32_t kRounds = 20000;
    std::atomic<uint32_t> seen{0};
    std::atomic<bool> lost{false};

    std::thread sleeper([&] {
        uint32_t have = 0;
        while (have != kRounds && !lost) {
            uint32_t pos = shm::load_pos(&s->write_pos);
            if (pos != have) {
                have = pos;
                seen.store(pos);
                continue;
            }
            if (!board_wake::arm(s.get(), pos)) continue;
            pollfd p{efd, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) lost = true;
            uint64_t v;
            (void)!read(efd, &v, sizeof v);
            board_wake::disarm(s.get());
        }
    });
    for (uint32_t i = 1; i <= kRounds && !lost; ++i) {
        shm::store_pos(&s->write_pos, i);
        if (board_wake::take(s.get())) {
            uint64_t one = 1;
            (void)!write(efd, &one, sizeof one);
        }
        while (seen.load() != i && !lost) std::this_thread::yield();
    }
    sleeper.join();
    close(efd);
    EXPECT_FALSE(lost) << "a published position did not wake the sleeper within 2 s";
}

// app's sender against listeners at a path in a folder of its own.
class WakeSender : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::snprintf(path, sizeof path, "%s/wake", dir);
    }
    void TearDown() override {
        unlink(path);
        rmdir(dir);
    }

    char dir[32] = "/tmp/board_wake_test.XXXXXX";
    char path[64] = "";
    std::unique_ptr<shm::RecvSegment> s = segment();
    board_wake::Sender sender{path};  // reads the path at its first send
};

// app's sender: one datagram per armed sleep, none otherwise, and no error
// when nobody listens.
TEST_F(WakeSender, SendsOneDatagramPerArmedSleep) {
    ASSERT_TRUE(board_wake::arm(s.get(), 0));
    sender.after_publish(s.get());  // nobody listens yet: dropped quietly
    EXPECT_EQ(sender.sent(), 0u);

    int fd = listen_at(path);
    ASSERT_GE(fd, 0);

    sender.after_publish(s.get());  // not armed
    ASSERT_TRUE(board_wake::arm(s.get(), 0));
    sender.after_publish(s.get());
    sender.after_publish(s.get());  // the same sleep: nothing more
    EXPECT_EQ(sender.sent(), 1u);
    EXPECT_EQ(datagrams_waiting(fd), 1);  // exactly one

    close(fd);
}

// linkhub restarted: its listener is a new socket at the same path. The
// sender's socket, connected to the old one, must reach the new one with
// the very next wake-up, and a wake-up while nobody listens is dropped.
TEST_F(WakeSender, ReachesTheListenerOfARestartedLinkhub) {
    int first = listen_at(path);
    ASSERT_GE(first, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(board_wake::arm(s.get(), 0));
        sender.after_publish(s.get());
    }
    EXPECT_EQ(datagrams_waiting(first), 3);

    close(first);  // linkhub ends ...
    unlink(path);
    ASSERT_TRUE(board_wake::arm(s.get(), 0));  // (the word it left armed)
    sender.after_publish(s.get());             // ... nobody listens
    EXPECT_EQ(sender.sent(), 3u);

    int second = listen_at(path);  // ... and starts again
    ASSERT_GE(second, 0);
    ASSERT_TRUE(board_wake::arm(s.get(), 0));
    sender.after_publish(s.get());
    EXPECT_EQ(datagrams_waiting(second), 1);

    // Restarted without a moment between: the old socket is closed and a
    // new one bound before app's next wake-up.
    close(second);
    unlink(path);
    int third = listen_at(path);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(board_wake::arm(s.get(), 0));
    sender.after_publish(s.get());
    EXPECT_EQ(datagrams_waiting(third), 1);
    EXPECT_EQ(sender.sent(), 5u);

    // A full queue drops the wake-up (linkhub is being woken anyway) and
    // the socket stays: once linkhub has read, the next one goes through.
    unsigned long filled = 0;
    for (int i = 0; i < 1000; ++i) {
        const unsigned long before = sender.sent();
        ASSERT_TRUE(board_wake::arm(s.get(), 0));
        sender.after_publish(s.get());
        if (sender.sent() == before) break;
        ++filled;
    }
    EXPECT_LT(filled, 1000u) << "the listener's queue never filled";
    EXPECT_EQ(datagrams_waiting(third), static_cast<int>(filled));
    ASSERT_TRUE(board_wake::arm(s.get(), 0));
    sender.after_publish(s.get());
    EXPECT_EQ(datagrams_waiting(third), 1);

    close(third);
}
