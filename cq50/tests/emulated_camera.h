// An MJPEG USB camera emulated behind the VideoIo interface: a few device
// nodes with card names, the formats the streamer asks for, four mapped
// buffers that fill with real JPEG frames at a set interval, the HUE and
// GAIN controls, and failures on demand. Thread-safe like a driver.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "video_io.h"

class EmulatedCamera : public VideoIo {
public:
    using Clock = std::chrono::steady_clock;

    EmulatedCamera();
    ~EmulatedCamera() override;

    // ---- set-up (before use) ----
    void AddDevice(const std::string& path, const std::string& card);
    // Frame with sequence number s is frames[s % frames.size()].
    void SetFrames(std::vector<std::vector<uint8_t>> frames);
    void SetFrameIntervalMs(double ms);
    // After the sync-mode control no frame comes for this long.
    void SetSyncStartDelayMs(int ms);
    void SetNextSequence(uint32_t seq);
    // On: a frame due while the driver holds no empty buffer waits for one
    // instead of being lost, so every sequence number reaches the reader
    // however slowly it runs (an emulated CPU, a loaded machine).
    void SetWaitsForBuffers(bool on);
    void SetGain(int32_t gain);
    // Real sleep for pauseMs(ms) is ms * scale (0: no wait, only recorded).
    void SetPauseScale(double scale);
    // Bytes of each mapped buffer (a real driver sizes them for the format).
    void SetBufferSize(uint32_t bytes);
    void SetGrantedBuffers(uint32_t count);

    // ---- failures on demand (any time) ----
    void SetProducing(bool on);  // off: no frames, select times out
    void FailRequest(unsigned long request, bool fail);
    void FailHueValue(uint32_t value, bool fail);  // VIDIOC_S_CTRL of HUE with this value
    void FailSelect(bool fail);
    void FailSelectAfter(uint64_t frames);  // once this many frames were dequeued
    void HandOutBadBuffer();                // next DQBUF reports an index past the buffers

    // ---- what happened ----
    struct Counts {
        int atDriver = 0;  // queued, empty or filled
        int filled = 0;    // filled, waiting to be dequeued
        int withUser = 0;  // dequeued, not given back
        int mapped = 0;
        int openFds = 0;
        uint64_t dequeued = 0;
        uint64_t requeued = 0;
        uint64_t dropped = 0;  // frames the camera made while no buffer was free
        bool streaming = false;
    };
    Counts GetCounts();
    std::vector<uint32_t> HueWrites();
    std::vector<int> Pauses();
    std::vector<std::string> OpenedPaths();
    std::vector<uint32_t> DequeuedSequences();
    v4l2_pix_format LastFormat();
    // Exposure bits (1..127, never 0) the camera reports for the frame with
    // sequence s; depends only on the frame ID s mod 256.
    static uint32_t ExposureRaw(uint32_t seq) { return (seq & 0xFF) % 127 + 1; }

    // ---- VideoIo ----
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    int select(int fd, int timeoutMs) override;
    int setNonBlocking(int fd) override;
    void pauseMs(int ms) override;

private:
    enum class Where { Unqueued, Queued, Filled, User };
    struct Buffer {
        uint8_t* memory = nullptr;
        bool mapped = false;
        Where where = Where::Unqueued;
        uint32_t seq = 0;
        uint32_t bytesused = 0;
        long loadedFrame = -1;  // which frame's bytes the memory holds
    };

    template <typename Field, typename Value>
    void setLocked(Field& field, Value value);
    template <typename T>
    void toggleLocked(std::set<T>& set, T value, bool on);
    int fail(int err);
    bool validFd(int fd) const;
    void advance(Clock::time_point now);
    void fill(Buffer& b, uint32_t seq);
    void releaseMemory();
    int doIoctl(int fd, unsigned long request, void* arg);

    std::mutex mutex;
    std::map<std::string, std::string> devices;  // path -> card
    std::map<int, std::string> fds;
    int nextFd = 100;
    std::vector<std::vector<uint8_t>> frames;
    std::chrono::microseconds interval{33333};
    std::chrono::milliseconds syncStartDelay{300};
    double pauseScale = 0;
    uint32_t bufferSize = 1u << 20;
    uint32_t grantedBuffers = 4;
    int32_t gain = 0;

    std::vector<Buffer> buffers;
    std::deque<int> queuedOrder;  // empty buffers in the order given
    std::deque<int> filledOrder;  // filled buffers in the order filled
    bool streaming = false;
    bool producing = true;
    bool waitsForBuffers = false;
    Clock::time_point nextFrameAt;
    uint32_t nextSeq = 0;
    std::set<unsigned long> failingRequests;
    std::set<uint32_t> failingHue;
    bool failSelect = false;
    uint64_t failSelectAfter = UINT64_MAX;
    bool badBufferNext = false;
    v4l2_pix_format lastFormat{};

    uint64_t dequeued = 0;
    uint64_t requeued = 0;
    uint64_t dropped = 0;
    std::vector<uint32_t> hueWrites;
    std::vector<int> pauses;
    std::vector<std::string> openedPaths;
    std::vector<uint32_t> dequeuedSeqs;
};
