// The program's main loop: take frames from the camera (normal mode for
// the first 100, then sync mode), offer them to the viewer, give the
// buffers back and print the frame statistics every 20 frames.
#pragma once

#include <cstdint>

#include "cq50_dev.h"
#include "frame_sender.h"
#include "time_elapse.h"

class CaptureLoop {
public:
    CaptureLoop(CQ50Dev& dev, FrameSender& sender) : dev(dev), sender(sender) {}

    // One round; false when no frame came (after the 10 ms back-off).
    bool Step();
    // Rounds with a 1 ms pause until the camera gives up (sync-mode loss
    // limit); the program then ends.
    void Run();

    int Total() const { return total; }

private:
    void report(const CQ50Image_t& frame);

    CQ50Dev& dev;
    FrameSender& sender;
    TimeElapse elapse;
    int total = 0;
    int failCount = 0;
    int framesSinceReport = 0;
    uint64_t bytesSinceReport = 0;
};
