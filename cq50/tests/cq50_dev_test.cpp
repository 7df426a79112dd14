#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "cq50_dev.h"
#include "emulated_camera.h"
#include "test_jpeg.h"
#include "test_wait.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

const std::vector<std::vector<uint8_t>>& testFrames()
{
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> f;
        for (unsigned i = 0; i < 4; ++i) f.push_back(makeJpeg(96, 64, i));
        return f;
    }();
    return frames;
}

class DeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(testFrames()[0].empty()) << "cjpeg missing";
        cam.AddDevice("/dev/video2", "USB Camera");
        cam.SetFrames(testFrames());
        cam.SetFrameIntervalMs(2);
        cam.SetBufferSize(1 << 16);
    }

    // Frame bytes as the camera made them for this sequence number.
    const std::vector<uint8_t>& expected(const CQ50Image_t& f)
    {
        return testFrames()[f.buffer.sequence % testFrames().size()];
    }

    EmulatedCamera cam;
    CQ50Dev dev{cam};
};

}  // namespace

TEST_F(DeviceTest, AcceptsOnlyTheTwoFrameSizesAndNamesHeightFirstWhenRefusing)
{
    struct Case {
        int width, height;
        bool ok;
        std::string line;
    };
    const Case cases[] = {
        {1920, 1080, true, "Set Image Size:1920,1080\r\n"},  {1280, 720, true, "Set Image Size:1280,720\r\n"},
        {1920, 720, false, "Image Size Wrong:720 1920\r\n"}, {1280, 1080, false, "Image Size Wrong:1080 1280\r\n"},
        {-1, -1, false, "Image Size Wrong:-1 -1\r\n"},       {640, 480, false, "Image Size Wrong:480 640\r\n"},
    };
    for (const auto& c : cases) {
        EmulatedCamera camera;
        camera.AddDevice("/dev/video0", "USB Camera");
        CQ50Dev d(camera);
        d.width = c.width;
        d.height = c.height;
        CaptureStdout();
        bool opened = d.Open("/dev/video0");
        std::string out = GetCapturedStdout();
        EXPECT_EQ(opened, c.ok) << c.line;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (c.ok) {
            auto fmt = camera.LastFormat();
            EXPECT_EQ(fmt.width, static_cast<uint32_t>(c.width));
            EXPECT_EQ(fmt.height, static_cast<uint32_t>(c.height));
            EXPECT_EQ(fmt.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG));
            EXPECT_EQ(camera.GetCounts().mapped, 4);
        } else {
            CQ50Image_t f;
            EXPECT_FALSE(d.Capture(f, false));
            EXPECT_EQ(d.State(), kStateStopped);
            EXPECT_EQ(camera.GetCounts().openFds, 0) << "refused device left open";
        }
        d.Close();
        EXPECT_EQ(camera.GetCounts().mapped, 0);
        EXPECT_EQ(camera.GetCounts().openFds, 0);
    }
}

TEST_F(DeviceTest, AFailedRequestDuringSetUpLeavesNothingOpen)
{
    struct Case {
        unsigned long request;
        const char* text;
    };
    const Case cases[] = {
        {VIDIOC_S_FMT, "Fail:Set VIDIOC_S_FMT\r"},       {VIDIOC_REQBUFS, "Fail:Set VIDIOC_REQBUFS\r"},
        {VIDIOC_QUERYBUF, "Fail:Set VIDIOC_QUERYBUF\r"}, {VIDIOC_QBUF, "Fail:Set VIDIOC_QBUF\r"},
        {VIDIOC_STREAMON, "Fail:Set VIDIOC_STREAMON\r"},
    };
    for (const auto& c : cases) {
        EmulatedCamera camera;
        camera.AddDevice("/dev/video0", "USB Camera");
        camera.FailRequest(c.request, true);
        CQ50Dev d(camera);
        CaptureStdout();
        EXPECT_FALSE(d.Open("/dev/video0"));
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        auto counts = camera.GetCounts();
        EXPECT_EQ(counts.mapped, 0) << c.text;
        EXPECT_EQ(counts.openFds, 0) << c.text;
        EXPECT_EQ(d.State(), kStateStopped);
        CQ50Image_t f;
        EXPECT_FALSE(d.Capture(f, false));
    }
    EmulatedCamera none;
    CQ50Dev d(none);
    CaptureStdout();
    EXPECT_FALSE(d.Open("/dev/video0"));
    EXPECT_NE(GetCapturedStdout().find("Open Fail:/dev/video0\r\n"), std::string::npos);
    d.Close();  // never started: must not wait
}

TEST_F(DeviceTest, SearchTakesTheFirstUsbCameraInOrder)
{
    EmulatedCamera camera;
    camera.AddDevice("/dev/video0", "Integrated Webcam");
    camera.AddDevice("/dev/video1", "USB Camera");
    camera.AddDevice("/dev/video2", "USB Camera");
    CQ50Dev d(camera);
    CaptureStdout();
    EXPECT_TRUE(OpenVideoDevice(&d));
    std::string out = GetCapturedStdout();
    const std::string dashes(33, '-');
    EXPECT_NE(out.find(dashes + "\nDevice: /dev/video0\nDriver: uvcvideo\nCard: Integrated Webcam\nBus Info: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Device: /dev/video1\nDriver: uvcvideo\nCard: USB Camera\n"), std::string::npos);
    EXPECT_EQ(out.find("Device: /dev/video2"), std::string::npos) << "searched past the choice";
    EXPECT_NE(out.find("Open device: /dev/video1\n"), std::string::npos);
    EXPECT_EQ(camera.Pauses(), (std::vector<int>{500, 500}));
    d.Close();
}

TEST_F(DeviceTest, WithoutAUsbCameraThreePassesThenVideo1)
{
    struct Case {
        bool video1Exists;
        bool opened;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        EmulatedCamera camera;
        camera.AddDevice("/dev/video2", "Other Camera");
        if (c.video1Exists) camera.AddDevice("/dev/video1", "Another");
        CQ50Dev d(camera);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(OpenVideoDevice(&d), c.opened);
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        std::vector<std::string> probes;
        for (int pass = 0; pass < 3; ++pass) {
            probes.insert(probes.end(), {"/dev/video0", "/dev/video1", "/dev/video2"});
        }
        probes.push_back("/dev/video1");  // the fallback Open
        // getDeviceInfo opens each candidate once; Open opens the fallback.
        EXPECT_EQ(camera.OpenedPaths(), probes);
        std::vector<int> pauses = camera.Pauses();
        EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), 0), 7500);
        size_t retries = 0;
        for (size_t at = err.find("No suitable device found, retrying...\n"); at != std::string::npos;
             at = err.find("No suitable device found, retrying...\n", at + 1)) {
            ++retries;
        }
        EXPECT_EQ(retries, 3u);
        EXPECT_NE(err.find("Failed to open device: /dev/video0\n"), std::string::npos);
        if (c.opened) {
            EXPECT_NE(out.find("Open device: /dev/video1"), std::string::npos);
        } else {
            EXPECT_NE(out.find("Open Fail:/dev/video1\r\n"), std::string::npos);
        }
        d.Close();
    }
}

TEST_F(DeviceTest, CapabilityQueryFailureIsReported)
{
    cam.FailRequest(VIDIOC_QUERYCAP, true);
    v4l2_capability cap{};
    CaptureStderr();
    EXPECT_FALSE(getDeviceInfo("/dev/video2", cap, cam));
    EXPECT_NE(GetCapturedStderr().find("Failed to query device capabilities: /dev/video2"), std::string::npos);
    EXPECT_EQ(cam.GetCounts().openFds, 0);
}

TEST_F(DeviceTest, FourBuffersStayInRotationUnderLoad)
{
    ASSERT_TRUE(dev.Open("/dev/video2"));
    std::set<uint32_t> indices;
    uint32_t lastSeq = 0;
    for (int n = 0; n < 300; ++n) {
        CQ50Image_t f;
        ASSERT_TRUE(waitFor([&] { return dev.Capture(f, false); })) << "frames stopped after " << n;
        ASSERT_LT(f.buffer.index, 4u);
        indices.insert(f.buffer.index);
        ASSERT_EQ(f.size, expected(f).size());
        ASSERT_EQ(std::memcmp(f.data, expected(f).data(), f.size), 0);
        if (n > 0) {
            EXPECT_GT(f.buffer.sequence, lastSeq);
        }
        lastSeq = f.buffer.sequence;
        if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the camera outruns us
        auto c = cam.GetCounts();
        EXPECT_EQ(c.atDriver + c.withUser, 4);
        dev.Free(f);
    }
    EXPECT_EQ(indices.size(), 4u);
    auto c = cam.GetCounts();
    EXPECT_GT(c.dropped, 0u) << "the load never made the camera wait for a buffer";
    EXPECT_LE(c.dequeued - c.requeued, 4u);
    dev.Close();
    c = cam.GetCounts();
    EXPECT_EQ(c.mapped, 0);
    EXPECT_EQ(c.openFds, 0);
    EXPECT_FALSE(c.streaming);
}

TEST_F(DeviceTest, SwitchToSyncModeDiscardsWhatTheDriverHeld)
{
    // Configured without the reading thread so the switch runs step by step.
    EmulatedCamera camera;
    camera.AddDevice("/dev/video0", "USB Camera");
    camera.SetFrames(testFrames());
    camera.SetFrameIntervalMs(2);
    camera.SetSyncStartDelayMs(300);
    CQ50Dev d(camera);
    CaptureStdout();
    d.width = 1280;
    d.height = 720;
    d.SetDevicePath("/dev/video0");
    ASSERT_TRUE(d.Config());
    ASSERT_TRUE(waitFor([&] { return camera.GetCounts().filled == 4; }));
    CQ50Image_t f;
    EXPECT_FALSE(d.Capture(f, true));  // nothing read yet; asks for sync mode
    EXPECT_EQ(d.State(), kStateSyncRequested);
    d.ModeConvert();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(d.State(), kStateSync);
    auto c = camera.GetCounts();
    EXPECT_EQ(c.dequeued, 4u);
    EXPECT_EQ(c.requeued, 4u);
    EXPECT_EQ(c.atDriver, 4);
    EXPECT_EQ(c.filled, 0);
    EXPECT_EQ(d.GetImageBufferSize(), 0) << "a held frame reached the queue";
    EXPECT_EQ(camera.HueWrites(), (std::vector<uint32_t>{kCQ50HueNormal, kCQ50HueSync, kCQ50HueWhiteBalance}));
    EXPECT_NE(out.find("2-Set CQ50 Sync Mode\rSet CQ50 Sync Mode success\r"), std::string::npos) << out;
    EXPECT_NE(out.find("Read Timeout\r"), std::string::npos);
    d.Close();
    EXPECT_EQ(camera.GetCounts().mapped, 0);
}

TEST_F(DeviceTest, SyncFramesCarryTheCameraIdPlusOneAndItsExposure)
{
    // No frame is lost, however slowly this runs, so the frames 255 and 256
    // (ID 0 again) both come, some time after sync mode began.
    cam.SetWaitsForBuffers(true);
    cam.SetNextSequence(200);
    cam.SetSyncStartDelayMs(0);
    ASSERT_TRUE(dev.Open("/dev/video2"));
    std::vector<int> ids;
    bool wrapped = false;
    for (int n = 0; n < 400 && (ids.size() < 40 || !wrapped); ++n) {
        CQ50Image_t f;
        if (!waitFor([&] { return dev.Capture(f, true); })) break;
        if (f.exposure != 0.0f) {  // a sync-mode frame
            EXPECT_EQ(f.frameId, static_cast<int>(f.buffer.sequence & 0xFF));
            EXPECT_EQ(f.exposure, static_cast<float>(EmulatedCamera::ExposureRaw(f.buffer.sequence) * 0.0001));
            EXPECT_EQ(std::memcmp(f.data, expected(f).data(), f.size), 0);
            if (!ids.empty() && ids.back() == 255 && f.frameId == 0) wrapped = true;
            ids.push_back(f.frameId);
        } else {
            EXPECT_EQ(f.frameId, 0) << "normal frame before any sync frame";
        }
        dev.Free(f);
    }
    EXPECT_GE(ids.size(), 40u);
    EXPECT_TRUE(wrapped) << "no 255 -> 0 step seen";
    EXPECT_EQ(dev.State(), kStateSync);

    // back to normal mode: frames keep the last sync values
    CQ50Image_t f;
    ASSERT_TRUE(waitFor([&] {
        if (!dev.Capture(f, false)) return false;
        dev.Free(f);
        return dev.State() == kStateNormal;
    }));
    EXPECT_EQ(cam.HueWrites().back(), kCQ50HueNormal);
}

TEST_F(DeviceTest, RefusedSyncSwitchIsRetriedThenNormalModeStaysAndStreams)
{
    // A camera that accepts after a few refusals reaches sync mode; one
    // that never accepts (no such control) stays in normal mode and streams.
    struct Case {
        uint32_t failing;
        bool accepts;
        const char* text;
    };
    const Case cases[] = {
        {kCQ50HueSync, true, "Fail:CQ50SetSyncMode VIDIOC_S_CTRL\r"},
        {kCQ50HueWhiteBalance, true, "Fail:TriWhiteBalance VIDIOC_S_CTRL\r"},
        {kCQ50HueSync, false, "Fail:CQ50SetSyncMode VIDIOC_S_CTRL\r"},
        {kCQ50HueWhiteBalance, false, "Fail:TriWhiteBalance VIDIOC_S_CTRL\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << (c.accepts ? " then accepted" : " for good"));
        EmulatedCamera camera;
        camera.AddDevice("/dev/video0", "USB Camera");
        camera.SetFrames(testFrames());
        camera.SetFrameIntervalMs(2);
        camera.SetSyncStartDelayMs(0);
        camera.FailHueValue(c.failing, true);
        CQ50Dev d(camera);
        CQ50Image_t f;
        auto captureAndFree = [&] {
            if (d.Capture(f, true)) d.Free(f);
        };
        // The device's lines go to stdout with gtest's messages: only
        // record while capturing, check afterwards.
        CaptureStdout();
        bool opened = d.Open("/dev/video0");
        bool refusedTwice = opened && waitFor([&] {
                                captureAndFree();
                                return d.SyncRefusals() >= 2;
                            });
        int stateAfterRefusals = d.State();
        bool settled = false;
        int refusalsAtEnd = -1;
        int framesAfter = 0;
        bool allNormalFrames = true;
        if (refusedTwice && c.accepts) {
            camera.FailHueValue(c.failing, false);
            settled = waitFor([&] {
                captureAndFree();
                return d.State() == kStateSync;
            });
        } else if (refusedTwice) {
            settled = waitFor([&] {
                captureAndFree();
                return d.SyncRefusals() >= kCQ50SyncAttempts && d.State() == kStateNormal;
            });
            // frames keep coming while sync mode is still asked for
            for (int n = 0; settled && n < 20; ++n) {
                if (!waitFor([&] { return d.Capture(f, true); })) break;
                allNormalFrames = allNormalFrames && f.exposure == 0.0f;
                d.Free(f);
                ++framesAfter;
            }
        }
        refusalsAtEnd = d.SyncRefusals();
        int stateAtEnd = d.State();
        d.Close();
        std::string out = GetCapturedStdout();

        ASSERT_TRUE(opened);
        ASSERT_TRUE(refusedTwice);
        EXPECT_EQ(stateAfterRefusals, kStateSyncRequested);
        EXPECT_TRUE(settled);
        EXPECT_NE(out.find(c.text), std::string::npos);
        std::string stay =
            "Sync mode refused " + std::to_string(kCQ50SyncAttempts) + " times, staying in normal mode\r\n";
        if (c.accepts) {
            EXPECT_EQ(stateAtEnd, kStateSync);
            EXPECT_EQ(refusalsAtEnd, 0);
            EXPECT_EQ(out.find(stay), std::string::npos);
        } else {
            EXPECT_EQ(framesAfter, 20);
            EXPECT_TRUE(allNormalFrames);
            EXPECT_EQ(stateAtEnd, kStateNormal);
            EXPECT_EQ(refusalsAtEnd, kCQ50SyncAttempts) << "the camera was asked again";
            EXPECT_NE(out.find(stay), std::string::npos);
            EXPECT_EQ(camera.HueWrites().back(), kCQ50HueNormal);
        }
    }
}

TEST_F(DeviceTest, ControlReadsScaleExposure)
{
    dev.SetDevicePath("/dev/video2");
    ASSERT_TRUE(dev.Config());
    cam.SetGain(1234);
    float exposure = 0;
    EXPECT_TRUE(dev.GetExposure(exposure));
    EXPECT_FLOAT_EQ(exposure, 0.1234f);
    cam.SetNextSequence(0x1A5);
    int id = -1;
    EXPECT_TRUE(dev.GetFrameID(id, exposure));
    EXPECT_EQ(id, 0xA4);
    EXPECT_FLOAT_EQ(exposure, EmulatedCamera::ExposureRaw(0x1A5) * 0.0001f);

    cam.FailRequest(VIDIOC_G_CTRL, true);
    CaptureStdout();
    EXPECT_FALSE(dev.GetExposure(exposure));
    EXPECT_FALSE(dev.GetFrameID(id, exposure));
    EXPECT_NE(GetCapturedStdout().find("Fail: Set VIDIOC_G_CTRL\r"), std::string::npos);
    dev.Close();
}

TEST_F(DeviceTest, ABufferIndexPastTheMappedOnesIsRefused)
{
    ASSERT_TRUE(dev.Open("/dev/video2"));
    CaptureStdout();
    cam.HandOutBadBuffer();
    int good = 0;
    for (int n = 0; n < 20; ++n) {
        CQ50Image_t f;
        ASSERT_TRUE(waitFor([&] { return dev.Capture(f, false); }));
        ASSERT_LT(f.buffer.index, 4u);
        ASSERT_EQ(std::memcmp(f.data, expected(f).data(), f.size), 0);
        dev.Free(f);
        ++good;
    }
    EXPECT_NE(GetCapturedStdout().find("Bad buffer from driver:"), std::string::npos);
    EXPECT_EQ(good, 20);
}

TEST_F(DeviceTest, SyncLossLimitStopsTheCameraButWaitsForFramesInHand)
{
    cam.SetSyncStartDelayMs(0);
    ASSERT_TRUE(dev.Open("/dev/video2"));
    CQ50Image_t held;
    // a sync frame held by the caller while the camera fails
    ASSERT_TRUE(waitFor([&] {
        if (!dev.Capture(held, true)) return false;
        if (dev.State() == kStateSync && held.exposure != 0.0f) return true;
        dev.Free(held);
        return false;
    }));
    CaptureStdout();
    cam.FailSelect(true);
    // Frames the reader queued meanwhile are taken and given back: while
    // every buffer is out of the driver the reader waits for one and reads
    // nothing, so no loss could be counted.
    const bool limitReached = waitFor([&] {
        CQ50Image_t queued;
        if (dev.Capture(queued, true)) dev.Free(queued);
        return dev.FrameLossLimitReached();
    });
    EXPECT_TRUE(limitReached);
    // The reader has stopped the stream and now waits for the frame in hand,
    // which still points at mapped memory.
    EXPECT_TRUE(waitFor([&] { return !cam.GetCounts().streaming; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cam.GetCounts().mapped, 4);
    EXPECT_EQ(std::memcmp(held.data, expected(held).data(), held.size), 0);
    dev.Free(held);  // also after a failure above, or closing would wait for it for good
    ASSERT_TRUE(limitReached);
    ASSERT_TRUE(waitFor([&] { return dev.State() == kStateStopped; }));
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Frame Lost Count:51\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Frame Lost Count:50\r\n"), std::string::npos);
    EXPECT_NE(out.find("CQ50ImageReadThread Exit\r"), std::string::npos);
    auto c = cam.GetCounts();
    EXPECT_EQ(c.mapped, 0);
    EXPECT_EQ(c.openFds, 0);
    CQ50Image_t f;
    EXPECT_FALSE(dev.Capture(f, true));
}

TEST_F(DeviceTest, SyncFrameIdsStayTrueWhileTheCallerHoldsEveryBuffer)
{
    // While the caller holds all four buffers the camera's frames are lost;
    // an ID read then names a lost frame, not the next one dequeued.
    cam.SetSyncStartDelayMs(0);
    ASSERT_TRUE(dev.Open("/dev/video2"));
    CaptureStdout();
    ASSERT_TRUE(waitFor([&] {
        CQ50Image_t f;
        if (!dev.Capture(f, true)) return false;
        dev.Free(f);
        return dev.State() == kStateSync;
    }));
    GetCapturedStdout();
    int checked = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<CQ50Image_t> held(kCQ50BufferCount);
        for (auto& f : held) ASSERT_TRUE(waitFor([&] { return dev.Capture(f, true); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // about 15 frames lost
        for (auto& f : held) dev.Free(f);
        for (int n = 0; n < 8; ++n) {
            CQ50Image_t f;
            ASSERT_TRUE(waitFor([&] { return dev.Capture(f, true); }));
            EXPECT_EQ(f.frameId, static_cast<int>(f.buffer.sequence & 0xFF)) << "round " << round;
            EXPECT_EQ(std::memcmp(f.data, expected(f).data(), f.size), 0);
            ++checked;
            dev.Free(f);
        }
    }
    EXPECT_EQ(checked, 40);
    EXPECT_GT(cam.GetCounts().dropped, 0u);
    dev.Close();
}
