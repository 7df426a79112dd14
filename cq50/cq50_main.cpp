/*
 * Applies the parsed options to the camera, opens it, then serves its frames on the given port
 * through a FrameSender fed by a CaptureLoop.
 */
#include "cq50_main.h"

#include <csignal>
#include <cstdio>

#include "capture_loop.h"
#include "cq50_dev.h"
#include "frame_sender.h"
#include "options.h"

int runCq50(int argc, const char* const* argv, VideoIo& io, uint16_t port)
{
    // Unbuffered stdout, so each status line shows at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    Options options = parseOptions(argc, argv);

    CQ50Dev dev(io);
    dev.rate = options.rate;
    dev.width = options.width;
    dev.height = options.height;
    OpenVideoDevice(&dev);  // without a camera the loop below keeps trying

    signal(SIGPIPE, handleSigpipe);
    int listenFd = openListener(port);
    // A port that cannot be bound ends the run with status 1 before the sender starts.
    if (listenFd < 0) return 1;

    FrameSender sender;
    sender.Start(listenFd);
    CaptureLoop loop(dev, sender);
    loop.Run();
    return 0;
}
