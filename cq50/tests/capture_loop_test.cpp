#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "capture_loop.h"
#include "emulated_camera.h"
#include "test_jpeg.h"
#include "test_wait.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class LoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        jpeg = makeJpeg(120, 90, 9);
        ASSERT_FALSE(jpeg.empty());
        cam.AddDevice("/dev/video0", "USB Camera");
        cam.SetFrames({jpeg});
        cam.SetFrameIntervalMs(1);
        cam.SetSyncStartDelayMs(0);
        ASSERT_TRUE(dev.Open("/dev/video0"));
    }

    void stepUntilTotal(int total)
    {
        ASSERT_TRUE(waitFor(
            [&] {
                loop.Step();
                return loop.Total() >= total;
            },
            20000));
    }

    bool syncRequested()
    {
        auto w = cam.HueWrites();
        return std::find(w.begin(), w.end(), kCQ50HueSync) != w.end();
    }

    std::vector<uint8_t> jpeg;
    EmulatedCamera cam;
    CQ50Dev dev{cam};
    FrameSender sender;  // not started: no viewer ever
    CaptureLoop loop{dev, sender};
};

}  // namespace

TEST_F(LoopTest, HundredNormalFramesThenSyncModeAndNoPackingWithoutViewer)
{
    CaptureStdout();
    stepUntilTotal(100);
    EXPECT_FALSE(syncRequested()) << "sync mode asked for before frame 101";
    stepUntilTotal(103);
    EXPECT_TRUE(waitFor([&] { return dev.State() == kStateSync; }));
    EXPECT_TRUE(syncRequested());
    GetCapturedStdout();
    EXPECT_EQ(sender.PacketsQueued(), 0u);
    auto c = cam.GetCounts();
    EXPECT_LE(c.dequeued - c.requeued, 4u) << "captured frames not given back";
}

TEST_F(LoopTest, StatisticsLineEveryTwentyFrames)
{
    CaptureStdout();
    stepUntilTotal(40);
    std::string out = GetCapturedStdout();
    char avg[32];
    snprintf(avg, sizeof avg, "%.1fKB", jpeg.size() / 1024.0);
    for (const char* head : {"Total Frame:  20,Frame Rate:", "Total Frame:  40,Frame Rate:"}) {
        size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        size_t end = out.find("\r\n", at);
        std::string line = out.substr(at, end - at);
        EXPECT_NE(line.find(std::string(",Frame Size Ave:") + avg + ",Exposure:0.000, ID: 0"), std::string::npos)
            << line;
    }
    EXPECT_EQ(out.find("Total Frame:  21"), std::string::npos);
}
