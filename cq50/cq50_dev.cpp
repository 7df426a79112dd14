#include "cq50_dev.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

v4l2_buffer captureBuffer()
{
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    return buf;
}

}  // namespace

CQ50Dev::CQ50Dev(VideoIo& videoIo) : io(videoIo) {}

CQ50Dev::~CQ50Dev() { Close(); }

bool CQ50Dev::Open(const std::string& path)
{
    if (reader.joinable()) return false;  // already open
    devicePath = path;
    if (!Config()) return false;
    reader = std::thread(&CQ50Dev::ImageReadThread, this);
    return true;
}

bool CQ50Dev::Config()
{
    fd = io.open(devicePath.c_str(), O_RDWR);
    if (fd < 0) {
        printf("Open Fail:%s\r\n", devicePath.c_str());
        return false;
    }
    bool sizeOk = (width == 1280 && height == 720) || (width == 1920 && height == 1080);
    if (!sizeOk) {
        printf("Image Size Wrong:%d %d\r\n", height, width);
        releaseBuffers();
        return false;
    }
    printf("Set Image Size:%d,%d\r\n", width, height);

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(width);
    fmt.fmt.pix.height = static_cast<uint32_t>(height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    if (io.ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
        printf("Fail:Set VIDIOC_S_FMT\r");
        releaseBuffers();
        return false;
    }

    v4l2_requestbuffers req{};
    req.count = kCQ50BufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (io.ioctl(fd, VIDIOC_REQBUFS, &req) < 0) {
        printf("Fail:Set VIDIOC_REQBUFS\r");
        releaseBuffers();
        return false;
    }
    int granted = req.count < kCQ50BufferCount ? static_cast<int>(req.count) : kCQ50BufferCount;
    for (int i = 0; i < granted; ++i) {
        v4l2_buffer buf = captureBuffer();
        buf.index = static_cast<uint32_t>(i);
        if (io.ioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) {
            printf("Fail:Set VIDIOC_QUERYBUF\r");
            releaseBuffers();
            return false;
        }
        void* addr = io.mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (addr == MAP_FAILED) {
            printf("Fail:mmap buffer %d\r", i);
            releaseBuffers();
            return false;
        }
        bufferStart[i] = static_cast<uint8_t*>(addr);
        bufferLength[i] = buf.length;
        bufferCount = i + 1;
        if (io.ioctl(fd, VIDIOC_QBUF, &buf) < 0) {
            printf("Fail:Set VIDIOC_QBUF\r");
            releaseBuffers();
            return false;
        }
    }

    buffersOut.store(0);
    syncRefusals.store(0);
    syncUnavailable.store(false);
    readBackoffMs = 0;
    state.store(kStateNormal);
    SetNormalMode();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.ioctl(fd, VIDIOC_STREAMON, &type) < 0) {
        printf("Fail:Set VIDIOC_STREAMON\r");
        state.store(kStateStopped);
        releaseBuffers();
        return false;
    }
    return true;
}

// Unmaps the buffers and closes the device (configuration failure or the
// end of the reading thread).
void CQ50Dev::releaseBuffers()
{
    for (int i = 0; i < bufferCount; ++i) {
        if (bufferStart[i] != nullptr) io.munmap(bufferStart[i], bufferLength[i]);
        bufferStart[i] = nullptr;
        bufferLength[i] = 0;
    }
    bufferCount = 0;
    if (fd >= 0) io.close(fd);
    fd = -1;
}

bool CQ50Dev::Capture(CQ50Image_t& out, bool sync)
{
    // Counted before the state test so the reading thread, once it has
    // seen a stop, can wait for every frame in the caller's hands.
    framesOut.fetch_add(1);
    int s = state.load();
    if (s == kStateStopped || s == kStateStopRequested) {
        framesOut.fetch_sub(1);
        return false;
    }
    if (sync && s == kStateNormal && !syncUnavailable.load()) {
        enterState(kStateNormal, kStateSyncRequested);
    } else if (!sync && s == kStateSync) {
        enterState(kStateSync, kStateNormalRequested);
    }
    if (frameQueue.WaitPop(out, 10)) return true;
    framesOut.fetch_sub(1);
    return false;
}

bool CQ50Dev::requeue(v4l2_buffer& buffer) { return io.ioctl(fd, VIDIOC_QBUF, &buffer) >= 0; }

bool CQ50Dev::giveBack(v4l2_buffer& buffer)
{
    if (!requeue(buffer)) return false;
    buffersOut.fetch_sub(1);
    return true;
}

void CQ50Dev::Free(CQ50Image_t& frame)
{
    if (!giveBack(frame.buffer)) printf("Fail:CQ50Free Set VIDIOC_QBUF\r");
    frame.data = nullptr;
    framesOut.fetch_sub(1);
}

bool CQ50Dev::ReadImage(CQ50Image_t& frame)
{
    v4l2_buffer buf = captureBuffer();
    lastReadTimedOut = false;
    char text[160];
    int r = io.select(fd, 200);
    if (r == 0) {
        lastReadTimedOut = true;
        logReadFailure(stdout, "Read Timeout\r");
        return false;
    }
    if (r < 0) {
        snprintf(text, sizeof text, "Read Error:%d\r\n", errno);
        logReadFailure(stdout, text);
        return false;
    }
    io.setNonBlocking(fd);
    if (io.ioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
        if (errno == EAGAIN) {
            snprintf(text, sizeof text, "No buffer available, try again later.\nQS:%d\n", frameQueue.Size());
            logReadFailure(stdout, text);
        } else {
            snprintf(text, sizeof text, "VIDIOC_DQBUF: %s\n", strerror(errno));
            logReadFailure(stderr, text);
        }
        return false;
    }
    // The driver's index and length decide what we read: never trust them
    // past the buffers we mapped.
    if (buf.index >= static_cast<uint32_t>(bufferCount) || buf.bytesused > bufferLength[buf.index]) {
        printf("Bad buffer from driver:%u,%u\r\n", buf.index, buf.bytesused);
        if (buf.index < static_cast<uint32_t>(bufferCount)) requeue(buf);
        return false;
    }
    buffersOut.fetch_add(1);
    frame.buffer = buf;
    frame.size = buf.bytesused;
    frame.data = bufferStart[buf.index];
    return true;
}

// The first failure is shown at once; later ones at most once per
// interval, with how many were not shown in between.
void CQ50Dev::logReadFailure(FILE* out, const char* text)
{
    auto now = std::chrono::steady_clock::now();
    if (readFailureShown && now - lastReadFailureShown < std::chrono::milliseconds(kCQ50ReadErrorLogIntervalMs)) {
        ++readFailuresNotShown;
        return;
    }
    fputs(text, out);
    if (readFailuresNotShown > 0) fprintf(out, "Read failures not shown since the last: %d\r\n", readFailuresNotShown);
    readFailuresNotShown = 0;
    readFailureShown = true;
    lastReadFailureShown = now;
}

// After a read that failed at once the reading thread pauses, longer while
// failures continue; a time-out has already waited.
void CQ50Dev::pauseAfterReadFailure()
{
    if (lastReadTimedOut) return;
    readBackoffMs = readBackoffMs == 0 ? kCQ50ReadBackoffFirstMs : std::min(2 * readBackoffMs, kCQ50ReadBackoffMaxMs);
    sleepMs(readBackoffMs);
}

bool CQ50Dev::setHue(uint32_t value)
{
    v4l2_control ctrl{};
    ctrl.id = V4L2_CID_HUE;
    ctrl.value = static_cast<int32_t>(value);
    return io.ioctl(fd, VIDIOC_S_CTRL, &ctrl) >= 0;
}

bool CQ50Dev::readControl(uint32_t id, int32_t& value)
{
    v4l2_control ctrl{};
    ctrl.id = id;
    if (io.ioctl(fd, VIDIOC_G_CTRL, &ctrl) < 0) {
        printf("Fail: Set VIDIOC_G_CTRL\r");
        return false;
    }
    value = ctrl.value;
    return true;
}

bool CQ50Dev::SetNormalMode()
{
    printf("1-Set CQ50 Normal Mode\r");
    if (!setHue(kCQ50HueNormal)) {
        printf("Fail:CQ50SetNormalMode VIDIOC_S_CTRL\r");
        return false;
    }
    printf("Set CQ50 Normal Mode success\r");
    return true;
}

bool CQ50Dev::SetSyncMode()
{
    printf("2-Set CQ50 Sync Mode\r");
    if (!setHue(kCQ50HueSync)) {
        printf("Fail:CQ50SetSyncMode VIDIOC_S_CTRL\r");
        return false;
    }
    printf("Set CQ50 Sync Mode success\r");
    if (!setHue(kCQ50HueWhiteBalance)) {
        printf("Fail:TriWhiteBalance VIDIOC_S_CTRL\r");
        return false;
    }
    return true;
}

bool CQ50Dev::GetFrameID(int& id, float& exposure)
{
    int32_t value = 0;
    if (!readControl(V4L2_CID_HUE, value)) return false;
    id = value & 0xFF;
    exposure = static_cast<float>(((value >> 8) & 0x7F) * 0.0001);
    return true;
}

bool CQ50Dev::GetExposure(float& exposure)
{
    int32_t value = 0;
    if (!readControl(V4L2_CID_GAIN, value)) return false;
    exposure = static_cast<float>(value * 0.0001);
    return true;
}

void CQ50Dev::ModeConvert()
{
    int s = state.load();
    if (s == kStateSyncRequested) {
        if (!SetSyncMode()) {
            syncRefused();
            return;
        }
        syncRefusals.store(0);
        // Frames the driver took before the switch are not sync frames.
        CQ50Image_t frame;
        for (int n = 0; n < kCQ50DiscardLimit && ReadImage(frame); ++n) {
            if (!giveBack(frame.buffer)) printf("Fail:CQ50Free Set VIDIOC_QBUF\r");
        }
        lostFrames = 0;
        enterState(kStateSyncRequested, kStateSync);
    } else if (s == kStateNormalRequested) {
        if (SetNormalMode() && enterState(kStateNormalRequested, kStateNormal)) {
            printf("Set CQ50 Normal Mode\r");
        }
    }
}

// A refused sync change is tried again a little later; after
// kCQ50SyncAttempts the camera goes back to normal mode and stays there, so
// a camera without the control keeps streaming.
void CQ50Dev::syncRefused()
{
    int refusals = syncRefusals.fetch_add(1) + 1;
    if (refusals < kCQ50SyncAttempts) {
        sleepMs(kCQ50SyncRetryMs);
        return;
    }
    syncUnavailable.store(true);
    SetNormalMode();
    if (enterState(kStateSyncRequested, kStateNormal)) {
        printf("Sync mode refused %d times, staying in normal mode\r\n", refusals);
    }
}

// One sync-mode pass: the camera's frame ID and exposure, then the frame.
// Returns false when the loss limit is reached.
bool CQ50Dev::readSyncFrame(int32_t& id, float& exposure)
{
    // The camera's report names its latest frame. While every buffer is out
    // of the driver, the frames the camera makes are lost, and a report read
    // now would not belong to the next frame dequeued: wait for a buffer.
    if (buffersOut.load() >= bufferCount) {
        sleepMs(1);
        return true;
    }
    int reportedId = 0;
    float reportedExposure = 0.0f;
    if (GetFrameID(reportedId, reportedExposure)) {
        id = reportedId;
        exposure = reportedExposure;
    }
    CQ50Image_t frame;
    if (ReadImage(frame)) {
        id = (id + 1) % 256;
        frame.frameId = id;
        frame.exposure = exposure;
        frameQueue.Push(frame);
        lostFrames = 0;
        return true;
    }
    printf("Frame Lost:%d,%d\r\n", 0, id);
    if (++lostFrames > kCQ50FrameLossLimit) {
        printf("Frame Lost Count:%d\r\n", lostFrames);
        return false;
    }
    return true;
}

void CQ50Dev::ImageReadThread()
{
    printf("CQ50ImageReadThread Start\r");
    int32_t id = 0;
    float exposure = 0.0f;
    while (state.load() != kStateStopRequested) {
        int s = state.load();
        if (s == kStateNormal) {
            CQ50Image_t frame;
            if (ReadImage(frame)) {
                readBackoffMs = 0;
                frame.frameId = id;
                frame.exposure = exposure;
                frameQueue.Push(frame);
            } else {
                pauseAfterReadFailure();
            }
        } else if (s == kStateSync) {
            if (!readSyncFrame(id, exposure)) {
                lossLimitReached.store(true);
                break;
            }
        } else {
            sleepMs(1);
        }
        ModeConvert();
    }
    // From here Capture hands out nothing more.
    state.store(kStateStopRequested);

    SetNormalMode();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.ioctl(fd, VIDIOC_STREAMOFF, &type) < 0) printf("VIDIOC_STREAMOFF\r");
    CQ50Image_t frame;
    while (frameQueue.TryPop(frame)) {
        if (!giveBack(frame.buffer)) printf("Fail:CQ50Free Set VIDIOC_QBUF\r");
    }
    // Frames still in the caller's hands point into the mapped buffers.
    while (framesOut.load() > 0) sleepMs(1);
    releaseBuffers();
    state.store(kStateStopped);
    printf("CQ50ImageReadThread Exit\r");
}

void CQ50Dev::Close()
{
    if (!reader.joinable()) {
        // Configured but never started: nothing reads, just let go.
        if (state.exchange(kStateStopped) != kStateStopped) releaseBuffers();
        return;
    }
    int s = state.load();
    while (s != kStateStopped && !state.compare_exchange_weak(s, kStateStopRequested)) {}
    while (state.load() != kStateStopped) sleepMs(1);
    reader.join();
}

bool getDeviceInfo(const std::string& path, v4l2_capability& capability, VideoIo& io)
{
    int fd = io.open(path.c_str(), O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "Failed to open device: %s\n", path.c_str());
        return false;
    }
    bool ok = io.ioctl(fd, VIDIOC_QUERYCAP, &capability) >= 0;
    if (!ok) fprintf(stderr, "Failed to query device capabilities: %s\n", path.c_str());
    io.close(fd);
    return ok;
}

namespace {

std::string capText(const uint8_t* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}

const char* const kDashes = "---------------------------------";

}  // namespace

bool OpenVideoDevice(CQ50Dev* dev)
{
    static const char* const candidates[] = {"/dev/video0", "/dev/video1", "/dev/video2"};
    VideoIo& io = dev->Io();
    std::string chosen;
    for (int pass = 0; pass < 3 && chosen.empty(); ++pass) {
        for (const char* path : candidates) {
            io.pauseMs(500);
            v4l2_capability cap{};
            if (!getDeviceInfo(path, cap, io)) continue;
            std::string card = capText(cap.card, sizeof cap.card);
            printf("%s\n", kDashes);
            printf("Device: %s\n", path);
            printf("Driver: %s\n", capText(cap.driver, sizeof cap.driver).c_str());
            printf("Card: %s\n", card.c_str());
            printf("Bus Info: %s\n", capText(cap.bus_info, sizeof cap.bus_info).c_str());
            printf("%s\n", kDashes);
            if (card == "USB Camera") {
                chosen = path;
                break;
            }
        }
        if (chosen.empty()) {
            fprintf(stderr, "No suitable device found, retrying...\n");
            io.pauseMs(1000);
        }
    }
    if (!chosen.empty()) {
        if (!dev->Open(chosen)) return false;
        printf("Open device: %s\n", chosen.c_str());
        return true;
    }
    if (!dev->Open("/dev/video1")) return false;
    printf("Open device: /dev/video1\n");
    return true;
}
