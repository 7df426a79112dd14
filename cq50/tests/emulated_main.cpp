// cq50 on the emulated camera, for the end-to-end tests: the program's
// own start-up, capture loop and streaming on port 8082, with the camera
// described by the environment:
//   CQ50_EMU_FRAMES       JPEG files, ':'-separated (frame s is file s mod n)
//   CQ50_EMU_DEVICE       device node of the camera (default /dev/video2)
//   CQ50_EMU_CARD         its card name (default "USB Camera")
//   CQ50_EMU_INTERVAL_MS  time between frames (default 33.3)
//   CQ50_EMU_SYNC_DELAY_MS  pause after the sync-mode control (default 300)
//   CQ50_EMU_PAUSE_SCALE  factor on the waits between device probes (default 0)
//   CQ50_EMU_FAIL_AFTER   the camera fails every wait once this many frames were read
//   CQ50_EMU_NO_SYNC      set: the camera refuses the sync-mode control value
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cq50_dev.h"
#include "cq50_main.h"
#include "emulated_camera.h"

namespace {

std::string env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    EmulatedCamera camera;
    camera.AddDevice(env("CQ50_EMU_DEVICE", "/dev/video2"), env("CQ50_EMU_CARD", "USB Camera"));
    camera.SetFrameIntervalMs(std::stod(env("CQ50_EMU_INTERVAL_MS", "33.3")));
    camera.SetSyncStartDelayMs(std::stoi(env("CQ50_EMU_SYNC_DELAY_MS", "300")));
    camera.SetPauseScale(std::stod(env("CQ50_EMU_PAUSE_SCALE", "0")));
    std::string failAfter = env("CQ50_EMU_FAIL_AFTER", "");
    if (!failAfter.empty()) camera.FailSelectAfter(std::stoull(failAfter));
    if (!env("CQ50_EMU_NO_SYNC", "").empty()) camera.FailHueValue(kCQ50HueSync, true);

    std::vector<std::vector<uint8_t>> frames;
    std::stringstream list(env("CQ50_EMU_FRAMES", ""));
    std::string path;
    while (std::getline(list, path, ':')) {
        if (path.empty()) continue;
        std::ifstream in(path, std::ios::binary);
        frames.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    camera.SetFrames(std::move(frames));
    return runCq50(argc, argv, camera, kStreamPort);
}
