// The camera: V4L2 memory-mapped MJPEG capture with four driver buffers,
// a reading thread that dequeues filled buffers into a queue, and the
// camera's normal and sync modes switched through the HUE control.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "squeue.h"
#include "video_io.h"

// One captured frame. It owns a driver buffer from the dequeue until
// CQ50Dev::Free gives it back; data is valid only in that time.
struct CQ50Image_t {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    v4l2_buffer buffer{};
    float exposure = 0.0f;
    int32_t frameId = 0;
};

// Operating states of the device; the state word is shared by the reading
// thread and the caller of Capture.
enum CQ50State : int {
    kStateStopped = 0,
    kStateStopRequested = 1,
    kStateNormal = 2,
    kStateSync = 3,
    kStateSyncRequested = 4,
    kStateNormalRequested = 5,
};

constexpr int kCQ50BufferCount = 4;
// Sync mode: consecutive lost frames after which the reading thread gives up.
constexpr int kCQ50FrameLossLimit = 50;
// Mode switch: at most this many held frames are discarded, so a camera
// that keeps streaming cannot stall the switch.
constexpr int kCQ50DiscardLimit = 2 * kCQ50BufferCount;

// Sync mode: a camera that refuses the mode control this many times in a
// row (one without the vendor control, e.g. the "/dev/video1" fallback)
// is left in normal mode for as long as it stays open. Attempts are
// kCQ50SyncRetryMs apart, so a camera slow to accept gets about a second.
constexpr int kCQ50SyncAttempts = 10;
constexpr int kCQ50SyncRetryMs = 100;
// Normal mode: a read that fails without waiting (camera unplugged, driver
// error) is followed by a pause that starts here and doubles per failure
// up to the maximum, so a dead camera costs no CPU.
constexpr int kCQ50ReadBackoffFirstMs = 5;
constexpr int kCQ50ReadBackoffMaxMs = 200;
// Read failures are printed at most once per this interval, with a count
// of those not shown.
constexpr int kCQ50ReadErrorLogIntervalMs = 1000;

constexpr uint32_t kCQ50HueNormal = 0;
constexpr uint32_t kCQ50HueSync = 0x4012;
constexpr uint32_t kCQ50HueWhiteBalance = 0x4056;

class CQ50Dev {
public:
    explicit CQ50Dev(VideoIo& io);
    ~CQ50Dev();
    CQ50Dev(const CQ50Dev&) = delete;
    CQ50Dev& operator=(const CQ50Dev&) = delete;

    bool Open(const std::string& path);
    // The path Config opens (Open sets it).
    void SetDevicePath(const std::string& path) { devicePath = path; }
    bool Config();
    bool Capture(CQ50Image_t& out, bool sync);
    void Free(CQ50Image_t& frame);
    bool ReadImage(CQ50Image_t& frame);
    bool SetNormalMode();
    bool SetSyncMode();
    bool GetFrameID(int& id, float& exposure);
    bool GetExposure(float& exposure);
    void ModeConvert();
    // Stops the reading thread and releases the camera; call it with every
    // captured frame freed.
    void Close();
    int GetImageBufferSize() { return frameQueue.Size(); }

    int State() const { return state.load(); }
    VideoIo& Io() { return io; }
    // True once sync mode lost more than kCQ50FrameLossLimit frames in a
    // row; the reading thread has then stopped and released the camera.
    bool FrameLossLimitReached() const { return lossLimitReached.load(); }
    // Refused attempts at sync mode since Config; at kCQ50SyncAttempts the
    // device stays in normal mode.
    int SyncRefusals() const { return syncRefusals.load(); }

    int rate = 20;
    int width = 1920;
    int height = 1080;

private:
    void ImageReadThread();
    bool setHue(uint32_t value);
    bool readControl(uint32_t id, int32_t& value);
    void releaseBuffers();
    bool readSyncFrame(int32_t& id, float& exposure);
    bool requeue(v4l2_buffer& buffer);
    // Gives a dequeued buffer back to the driver and counts it in again.
    bool giveBack(v4l2_buffer& buffer);
    void logReadFailure(FILE* out, const char* text);
    void pauseAfterReadFailure();
    void syncRefused();
    bool enterState(int from, int to) { return state.compare_exchange_strong(from, to); }

    VideoIo& io;
    int fd = -1;
    std::string devicePath;
    SQueue<CQ50Image_t> frameQueue;
    uint8_t* bufferStart[kCQ50BufferCount] = {};
    uint32_t bufferLength[kCQ50BufferCount] = {};
    int bufferCount = 0;
    std::atomic<int> state{kStateStopped};
    // Frames handed out by Capture and not yet freed (plus Captures in
    // progress): the reading thread unmaps the buffers only at zero.
    std::atomic<int> framesOut{0};
    std::atomic<bool> lossLimitReached{false};
    // Buffers dequeued and not yet given back (queued frames, frames in the
    // caller's hands). At kCQ50BufferCount the driver holds none and the
    // camera's frames are lost.
    std::atomic<int> buffersOut{0};
    std::atomic<int> syncRefusals{0};
    std::atomic<bool> syncUnavailable{false};
    int lostFrames = 0;  // reading thread only
    // Read failures, reading thread only (ModeConvert and ReadImage run there).
    bool lastReadTimedOut = false;
    int readBackoffMs = 0;
    int readFailuresNotShown = 0;
    std::chrono::steady_clock::time_point lastReadFailureShown{};
    bool readFailureShown = false;
    std::thread reader;
};

bool getDeviceInfo(const std::string& path, v4l2_capability& capability, VideoIo& io);
bool OpenVideoDevice(CQ50Dev* dev);
