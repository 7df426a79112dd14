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

TEST(TimeElapse, ResetMovesTheTimePoint)
{
    TimeElapse t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double first = t.GetElapsedMs(true);
    EXPECT_GE(first, 19.5);
    EXPECT_LT(t.GetElapsedMs(false), first);
    auto mark = t.InsertTimeStamp();
    EXPECT_LE(mark, TimeElapse::Clock::now());
}
