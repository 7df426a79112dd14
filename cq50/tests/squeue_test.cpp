#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "squeue.h"
#include "time_elapse.h"

TEST(SQueue, KeepsOrderAndReportsEmpty)
{
    SQueue<int> q;
    int v = 0;
    EXPECT_FALSE(q.TryPop(v));
    q.Push(1);
    q.Push(2);
    EXPECT_EQ(q.Size(), 2);
    ASSERT_TRUE(q.TryPop(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(q.WaitPop(v, 10));
    EXPECT_EQ(v, 2);
    EXPECT_EQ(q.Size(), 0);
}

TEST(SQueue, WaitPopOnEmptyQueueGivesUpAfterItsTime)
{
    SQueue<int> q;
    TimeElapse t;
    int v = 0;
    EXPECT_FALSE(q.WaitPop(v, 10));
    EXPECT_GE(t.GetElapsedMs(false), 9.5);
}

TEST(SQueue, WaitPopWakesOnPushFromAnotherThread)
{
    SQueue<int> q;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.Push(7);
    });
    int v = 0;
    EXPECT_TRUE(q.WaitPop(v, 5000));
    EXPECT_EQ(v, 7);
    producer.join();
}

TEST(TimeElapse, ResetAndTimeStampMoveThePointToNow)
{
    using Clock = TimeElapse::Clock;
    auto sinceMs = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    TimeElapse t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto beforeReset = Clock::now();
    EXPECT_GE(t.GetElapsedMs(true), 19.5);
    double second = t.GetElapsedMs(false);
    EXPECT_LE(second, sinceMs(beforeReset, Clock::now()) + 0.001) << "reset did not move the point";

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto before = Clock::now();
    auto mark = t.InsertTimeStamp();
    auto after = Clock::now();
    EXPECT_GE(mark, before) << "returned an old point";
    EXPECT_LE(mark, after);
    auto beforeGet = Clock::now();
    double ms = t.GetElapsedMs(false);
    auto now = Clock::now();
    // measured from the returned point, to the microsecond
    EXPECT_LE(ms, sinceMs(mark, now) + 0.001) << "the point did not move";
    EXPECT_GE(ms, sinceMs(mark, beforeGet) - 0.001);
}
