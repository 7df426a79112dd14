// The whole program on a given camera interface and port.
#pragma once

#include <cstdint>

#include "video_io.h"

constexpr uint16_t kStreamPort = 8082;

int runCq50(int argc, const char* const* argv, VideoIo& io, uint16_t port);
