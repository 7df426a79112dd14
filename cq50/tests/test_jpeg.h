// Real JPEG frames for the tests, made with cjpeg at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A width x height JPEG of noise (amount 0..255) over a gradient; seed varies
// the picture. Empty on failure.
std::vector<uint8_t> makeJpeg(int width, int height, unsigned seed, int noise = 64, int quality = 85);
