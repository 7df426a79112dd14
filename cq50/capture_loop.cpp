#include "capture_loop.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool CaptureLoop::Step()
{
    CQ50Image_t frame;
    if (!dev.Capture(frame, total > 100)) {
        ++failCount;
        sleepMs(10);
        if (failCount > 1000) {
            printf("Capture failed %d times reset count...\n", failCount);
            failCount = 0;
        }
        return false;
    }
    if (total > 10000) total = 101;  // stays above 100: sync mode stays
    failCount = 0;
    sender.Offer(frame);
    ++total;
    ++framesSinceReport;
    bytesSinceReport += frame.size;
    dev.Free(frame);
    if (total % 20 == 0 && framesSinceReport > 0) report(frame);
    return true;
}

void CaptureLoop::report(const CQ50Image_t& frame)
{
    double ms = elapse.GetElapsedMs(true);
    double rate = ms > 0 ? framesSinceReport / ms * 1000.0 : 0.0;
    printf("Total Frame:% 4d,Frame Rate:%.1f,Frame Size Ave:%.1fKB,Exposure:%.3f, ID: %d\r\n", total, rate,
           static_cast<double>(bytesSinceReport) / framesSinceReport / 1024.0, frame.exposure, frame.frameId);
    framesSinceReport = 0;
    bytesSinceReport = 0;
}

void CaptureLoop::Run()
{
    while (!dev.FrameLossLimitReached()) {
        Step();
        sleepMs(1);
    }
}
