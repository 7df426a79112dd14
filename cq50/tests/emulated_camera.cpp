#include "emulated_camera.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

constexpr size_t kMaxRecorded = 1u << 16;

void copyText(uint8_t* field, size_t size, const std::string& text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

}  // namespace

EmulatedCamera::EmulatedCamera() = default;

EmulatedCamera::~EmulatedCamera() { releaseMemory(); }

void EmulatedCamera::AddDevice(const std::string& path, const std::string& card)
{
    std::lock_guard<std::mutex> lock(mutex);
    devices[path] = card;
}

void EmulatedCamera::SetFrames(std::vector<std::vector<uint8_t>> f)
{
    std::lock_guard<std::mutex> lock(mutex);
    frames = std::move(f);
    for (auto& b : buffers) b.loadedFrame = -1;
}

template <typename Field, typename Value>
void EmulatedCamera::setLocked(Field& field, Value value)
{
    std::lock_guard<std::mutex> lock(mutex);
    field = value;
}

template <typename T>
void EmulatedCamera::toggleLocked(std::set<T>& set, T value, bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (on) {
        set.insert(value);
    } else {
        set.erase(value);
    }
}

void EmulatedCamera::SetFrameIntervalMs(double ms)
{
    setLocked(interval, std::chrono::microseconds(static_cast<long>(ms * 1000)));
}

void EmulatedCamera::SetSyncStartDelayMs(int ms) { setLocked(syncStartDelay, std::chrono::milliseconds(ms)); }
void EmulatedCamera::SetNextSequence(uint32_t seq) { setLocked(nextSeq, seq); }
void EmulatedCamera::SetWaitsForBuffers(bool on) { setLocked(waitsForBuffers, on); }
void EmulatedCamera::SetGain(int32_t g) { setLocked(gain, g); }
void EmulatedCamera::SetPauseScale(double scale) { setLocked(pauseScale, scale); }
void EmulatedCamera::SetBufferSize(uint32_t bytes) { setLocked(bufferSize, bytes); }
void EmulatedCamera::SetGrantedBuffers(uint32_t count) { setLocked(grantedBuffers, count); }
void EmulatedCamera::FailSelect(bool on) { setLocked(failSelect, on); }
void EmulatedCamera::FailSelectAfter(uint64_t frames) { setLocked(failSelectAfter, frames); }
void EmulatedCamera::FailRequest(unsigned long request, bool on) { toggleLocked(failingRequests, request, on); }
void EmulatedCamera::FailHueValue(uint32_t value, bool on) { toggleLocked(failingHue, value, on); }

void EmulatedCamera::SetProducing(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    producing = on;
    nextFrameAt = Clock::now() + interval;
}

void EmulatedCamera::HandOutBadBuffer()
{
    std::lock_guard<std::mutex> lock(mutex);
    badBufferNext = true;
}

EmulatedCamera::Counts EmulatedCamera::GetCounts()
{
    std::lock_guard<std::mutex> lock(mutex);
    advance(Clock::now());
    Counts c;
    for (const auto& b : buffers) {
        if (b.where == Where::Queued || b.where == Where::Filled) ++c.atDriver;
        if (b.where == Where::Filled) ++c.filled;
        if (b.where == Where::User) ++c.withUser;
        if (b.mapped) ++c.mapped;
    }
    c.openFds = static_cast<int>(fds.size());
    c.dequeued = dequeued;
    c.requeued = requeued;
    c.dropped = dropped;
    c.streaming = streaming;
    return c;
}

std::vector<uint32_t> EmulatedCamera::HueWrites()
{
    std::lock_guard<std::mutex> lock(mutex);
    return hueWrites;
}

std::vector<int> EmulatedCamera::Pauses()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pauses;
}

std::vector<std::string> EmulatedCamera::OpenedPaths()
{
    std::lock_guard<std::mutex> lock(mutex);
    return openedPaths;
}

std::vector<uint32_t> EmulatedCamera::DequeuedSequences()
{
    std::lock_guard<std::mutex> lock(mutex);
    return dequeuedSeqs;
}

v4l2_pix_format EmulatedCamera::LastFormat()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastFormat;
}

int EmulatedCamera::fail(int err)
{
    errno = err;
    return -1;
}

bool EmulatedCamera::validFd(int fd) const { return fds.count(fd) != 0; }

int EmulatedCamera::open(const char* path, int)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (openedPaths.size() < kMaxRecorded) openedPaths.emplace_back(path);
    if (devices.count(path) == 0) return fail(ENOENT);
    int fd = nextFd++;
    fds[fd] = path;
    return fd;
}

int EmulatedCamera::close(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (fds.erase(fd) == 0) return fail(EBADF);
    return 0;
}

int EmulatedCamera::setNonBlocking(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    return validFd(fd) ? 0 : fail(EBADF);
}

void EmulatedCamera::pauseMs(int ms)
{
    double scale;
    {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.push_back(ms);
        scale = pauseScale;
    }
    if (scale > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000 * scale)));
}

void EmulatedCamera::fill(Buffer& b, uint32_t seq)
{
    b.seq = seq;
    b.where = Where::Filled;
    if (frames.empty()) {
        b.bytesused = 0;
        return;
    }
    long which = static_cast<long>(seq % frames.size());
    const auto& f = frames[static_cast<size_t>(which)];
    b.bytesused = static_cast<uint32_t>(std::min<size_t>(f.size(), bufferSize));
    // The "DMA": only when the buffer holds another frame's bytes.
    if (b.loadedFrame != which) {
        std::memcpy(b.memory, f.data(), b.bytesused);
        b.loadedFrame = which;
    }
}

// Makes every frame due by now: into the oldest empty queued buffer, or
// lost when the driver holds none (or, when the camera waits for buffers,
// left due until one is queued).
void EmulatedCamera::advance(Clock::time_point now)
{
    if (!streaming || !producing || interval.count() <= 0) return;
    if (now - nextFrameAt > interval * 100) nextFrameAt = now - interval;  // long stall: skip ahead
    while (now >= nextFrameAt) {
        if (queuedOrder.empty() && waitsForBuffers) return;
        if (!queuedOrder.empty()) {
            int i = queuedOrder.front();
            queuedOrder.pop_front();
            fill(buffers[static_cast<size_t>(i)], nextSeq);
            filledOrder.push_back(i);
        } else {
            ++dropped;
        }
        ++nextSeq;
        nextFrameAt += interval;
    }
}

int EmulatedCamera::select(int fd, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Clock::time_point wakeAt;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!validFd(fd)) return fail(EBADF);
            if (failSelect || dequeued >= failSelectAfter) return fail(EIO);
            auto now = Clock::now();
            advance(now);
            if (!filledOrder.empty()) return 1;
            if (now >= deadline) return 0;
            wakeAt = std::min(deadline, now + std::chrono::milliseconds(5));
            if (streaming && producing) wakeAt = std::min(wakeAt, nextFrameAt);
        }
        std::this_thread::sleep_until(wakeAt);
    }
}

void* EmulatedCamera::mmap(size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t index = static_cast<size_t>(offset) >> 16;
    if (!validFd(fd) || (offset & 0xFFFF) != 0 || index >= buffers.size() || length != bufferSize) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    buffers[index].mapped = true;
    return buffers[index].memory;
}

int EmulatedCamera::munmap(void* addr, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& b : buffers) {
        if (b.memory == addr && b.mapped && length == bufferSize) {
            b.mapped = false;
            return 0;
        }
    }
    return fail(EINVAL);
}

void EmulatedCamera::releaseMemory()
{
    for (auto& b : buffers) {
        if (b.memory != nullptr) ::munmap(b.memory, bufferSize);
    }
    buffers.clear();
    queuedOrder.clear();
    filledOrder.clear();
}

int EmulatedCamera::ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!validFd(fd)) return fail(EBADF);
    if (failingRequests.count(request) != 0) return fail(EIO);
    return doIoctl(fd, request, arg);
}

int EmulatedCamera::doIoctl(int fd, unsigned long request, void* arg)
{
    auto now = Clock::now();
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = v4l2_capability{};
            copyText(cap->driver, sizeof cap->driver, "uvcvideo");
            copyText(cap->bus_info, sizeof cap->bus_info, "usb-xhci-hcd.0-1");
            copyText(cap->card, sizeof cap->card, devices[fds[fd]]);
            cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            const auto& pix = fmt->fmt.pix;
            bool sizeOk = (pix.width == 1280 && pix.height == 720) || (pix.width == 1920 && pix.height == 1080);
            if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || pix.pixelformat != V4L2_PIX_FMT_MJPEG || !sizeOk) {
                return fail(EINVAL);
            }
            lastFormat = pix;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* req = static_cast<v4l2_requestbuffers*>(arg);
            if (req->memory != V4L2_MEMORY_MMAP || streaming) return fail(EINVAL);
            releaseMemory();
            req->count = std::min(req->count, grantedBuffers);
            for (uint32_t i = 0; i < req->count; ++i) {
                void* m = ::mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (m == MAP_FAILED) return fail(ENOMEM);
                Buffer b;
                b.memory = static_cast<uint8_t*>(m);
                buffers.push_back(b);
            }
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (buf->index >= buffers.size()) return fail(EINVAL);
            buf->length = bufferSize;
            buf->m.offset = buf->index << 16;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (buf->index >= buffers.size()) return fail(EINVAL);
            Buffer& b = buffers[buf->index];
            if (b.where != Where::Unqueued && b.where != Where::User) return fail(EINVAL);
            if (b.where == Where::User) ++requeued;
            b.where = Where::Queued;
            queuedOrder.push_back(static_cast<int>(buf->index));
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            advance(now);
            if (!streaming) return fail(EINVAL);
            if (filledOrder.empty()) return fail(EAGAIN);
            int i = filledOrder.front();
            filledOrder.pop_front();
            Buffer& b = buffers[static_cast<size_t>(i)];
            b.where = Where::User;
            ++dequeued;
            if (dequeuedSeqs.size() < kMaxRecorded) dequeuedSeqs.push_back(b.seq);
            buf->index = static_cast<uint32_t>(i);
            buf->bytesused = b.bytesused;
            buf->length = bufferSize;
            buf->sequence = b.seq;
            buf->m.offset = static_cast<uint32_t>(i) << 16;
            if (badBufferNext) {
                badBufferNext = false;
                buf->index = static_cast<uint32_t>(buffers.size()) + 5;
            }
            return 0;
        }
        case VIDIOC_STREAMON:
            if (buffers.empty()) return fail(EINVAL);
            streaming = true;
            nextFrameAt = now + interval;
            return 0;
        case VIDIOC_STREAMOFF:
            streaming = false;
            for (auto& b : buffers) b.where = Where::Unqueued;
            queuedOrder.clear();
            filledOrder.clear();
            return 0;
        case VIDIOC_S_CTRL: {
            auto* ctrl = static_cast<v4l2_control*>(arg);
            if (ctrl->id != V4L2_CID_HUE) return fail(EINVAL);
            uint32_t v = static_cast<uint32_t>(ctrl->value);
            if (failingHue.count(v) != 0) return fail(EIO);
            hueWrites.push_back(v);
            if (v == 0x4012) nextFrameAt = now + syncStartDelay;  // the sensor restarts in sync mode
            return 0;
        }
        case VIDIOC_G_CTRL: {
            auto* ctrl = static_cast<v4l2_control*>(arg);
            if (ctrl->id == V4L2_CID_GAIN) {
                ctrl->value = gain;
                return 0;
            }
            if (ctrl->id != V4L2_CID_HUE) return fail(EINVAL);
            advance(now);
            // Frame counter and exposure of the camera's latest frame: the one
            // before the next frame a reader will get.
            uint32_t upcoming = filledOrder.empty() ? nextSeq : buffers[static_cast<size_t>(filledOrder.front())].seq;
            uint32_t latest = upcoming - 1;
            ctrl->value = static_cast<int32_t>((latest & 0xFF) | (ExposureRaw(upcoming) << 8));
            return 0;
        }
        default: return fail(ENOTTY);
    }
}
