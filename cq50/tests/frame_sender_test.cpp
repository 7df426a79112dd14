#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "frame_packet.h"
#include "frame_sender.h"
#include "test_jpeg.h"
#include "test_wait.h"
#include "viewer_socket.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

uint16_t boundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

std::vector<uint8_t> expectedPacket(const CQ50Image_t& frame)
{
    uint8_t* p = nullptr;
    uint32_t len = 0;
    packImageData(frame, &p, &len);
    std::vector<uint8_t> v(p, p + len);
    std::free(p);
    return v;
}

// A frame whose bytes cannot be read: packing it faults.
class UnreadableFrame {
public:
    UnreadableFrame()
    {
        page = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        frame.data = page == MAP_FAILED ? nullptr : static_cast<uint8_t*>(page);
        frame.size = kSize;
    }
    ~UnreadableFrame()
    {
        if (page != MAP_FAILED) munmap(page, kSize);
    }
    static constexpr size_t kSize = 4096;
    void* page;
    CQ50Image_t frame;
};

// Offer in a child process: it ends normally only if Offer refused the
// frame without reading a byte of it.
void expectRefusedWithoutPacking(FrameSender& sender)
{
    UnreadableFrame unreadable;
    ASSERT_NE(unreadable.frame.data, nullptr);
    EXPECT_EXIT(std::_Exit(sender.Offer(unreadable.frame) ? 2 : 0), testing::ExitedWithCode(0), "");
}

class SenderTest : public testing::Test {
protected:
    void SetUp() override { start(kViewerStallMs); }

    void start(int stallMs)
    {
        sender = std::make_unique<FrameSender>(stallMs);
        int fd = openListener(0);  // any free port on loopback
        ASSERT_GE(fd, 0);
        port = boundPort(fd);
        sender->Start(fd);
    }

    CQ50Image_t frameOf(std::vector<uint8_t>& bytes, int id)
    {
        CQ50Image_t f;
        f.data = bytes.data();
        f.size = static_cast<uint32_t>(bytes.size());
        f.frameId = id;
        f.exposure = 0.001f * id;
        return f;
    }

    std::unique_ptr<FrameSender> sender;
    uint16_t port = 0;
};

}  // namespace

TEST_F(SenderTest, NothingIsPackedBeforeAViewerConnects)
{
    EXPECT_FALSE(sender->HasViewer());
    expectRefusedWithoutPacking(*sender);
    EXPECT_EQ(sender->PacketsQueued(), 0u);
}

TEST_F(SenderTest, ViewerReceivesEveryPacketWhole)
{
    TestViewer viewer(port);
    ASSERT_TRUE(viewer.connected);
    ASSERT_TRUE(waitFor([&] { return sender->HasViewer(); }));
    std::vector<std::vector<uint8_t>> jpegs;
    for (unsigned i = 0; i < 5; ++i) jpegs.push_back(makeJpeg(80 + 16 * static_cast<int>(i), 60, i));
    for (size_t i = 0; i < jpegs.size(); ++i) {
        CQ50Image_t f = frameOf(jpegs[i], static_cast<int>(i) + 10);
        ASSERT_TRUE(waitFor([&] { return sender->Offer(f); }));
        std::vector<uint8_t> packet;
        ASSERT_TRUE(viewer.ReadPacket(packet));
        EXPECT_EQ(packet, expectedPacket(f)) << "packet " << i;
    }
}

TEST_F(SenderTest, ASecondViewerReplacesTheFirst)
{
    std::vector<uint8_t> jpeg = makeJpeg(64, 48, 2);
    CaptureStdout();
    TestViewer first(port);
    ASSERT_TRUE(waitFor([&] { return sender->HasViewer(); }));
    TestViewer second(port);
    ASSERT_TRUE(second.connected);
    EXPECT_TRUE(first.SeesClose());
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("New client connected: 127.0.0.1:"), std::string::npos) << out;
    CQ50Image_t f = frameOf(jpeg, 3);
    ASSERT_TRUE(sender->Offer(f));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(second.ReadPacket(packet));
    EXPECT_EQ(packet, expectedPacket(f));
}

TEST_F(SenderTest, AViewerThatLeftIsDroppedAndPackingStops)
{
    std::vector<uint8_t> jpeg = makeJpeg(64, 48, 4);
    {
        TestViewer gone(port);
        ASSERT_TRUE(waitFor([&] { return sender->HasViewer(); }));
    }
    CaptureStdout();
    ASSERT_TRUE(waitFor([&] {
        sender->Offer(frameOf(jpeg, 1));
        return !sender->HasViewer();
    }));
    EXPECT_NE(GetCapturedStdout().find("Client disconnected\n"), std::string::npos);
    // At most: the packet that still went out (the viewer's reset comes in
    // answer to it), the one whose send found the reset, and a full queue
    // packed while the sender was busy with those two.
    uint64_t packed = sender->PacketsQueued();
    EXPECT_LE(packed, 2u + kMaxWaitingPackets);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(sender->Offer(frameOf(jpeg, i)));
    expectRefusedWithoutPacking(*sender);
    EXPECT_EQ(sender->PacketsQueued(), packed);

    TestViewer next(port);
    ASSERT_TRUE(waitFor([&] { return sender->HasViewer(); }));
    CQ50Image_t f = frameOf(jpeg, 9);
    ASSERT_TRUE(waitFor([&] { return sender->Offer(f); }));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(next.ReadPacket(packet));
    EXPECT_EQ(packet, expectedPacket(f));
}

TEST_F(SenderTest, AStalledViewerHoldsAtMostTwoPacketsAndCanBeReplaced)
{
    std::vector<uint8_t> big(300 * 1024, 0x5A);
    TestViewer stalled(port, 4096);  // never reads
    ASSERT_TRUE(waitFor([&] { return sender->HasViewer(); }));
    int accepted = 0;
    for (int i = 0; i < 60; ++i) {
        if (sender->Offer(frameOf(big, i))) ++accepted;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(sender->MostWaiting(), kMaxWaitingPackets);
    EXPECT_LT(accepted, 60) << "no frame was dropped for a viewer that reads nothing";

    TestViewer fresh(port);
    // The stalled viewer is closed as soon as the fresh one is accepted.
    EXPECT_TRUE(stalled.SeesClose());
    std::vector<uint8_t> small = makeJpeg(64, 48, 5);
    CQ50Image_t f = frameOf(small, 77);
    ASSERT_TRUE(waitFor([&] { return sender->Offer(f); }));
    // Packets queued for the stalled viewer may come first, whole.
    std::vector<uint8_t> packet;
    bool got = false;
    for (int n = 0; n < 4 && !got; ++n) {
        if (!fresh.ReadPacket(packet)) break;
        got = packet == expectedPacket(f);
    }
    EXPECT_TRUE(got);
}

TEST_F(SenderTest, AViewerThatAcceptsNothingIsGivenUp)
{
    start(300);
    std::vector<uint8_t> big(300 * 1024, 0x11);
    CaptureStdout();
    TestViewer stalled(port, 4096);
    ASSERT_TRUE(waitFor([&] { return sender->HasViewer(); }));
    ASSERT_TRUE(waitFor([&] {
        sender->Offer(frameOf(big, 1));
        return !sender->HasViewer();
    }));
    EXPECT_NE(GetCapturedStdout().find("Client disconnected\n"), std::string::npos);
    EXPECT_TRUE(stalled.SeesClose());
}
