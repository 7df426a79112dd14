#include "test_jpeg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

std::vector<uint8_t> makeJpeg(int width, int height, unsigned seed, int noise, int quality)
{
    char dir[] = "/tmp/cq50jpegXXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    std::string ppm = std::string(dir) + "/in.ppm";
    std::string jpg = std::string(dir) + "/out.jpg";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        std::mt19937 rng(seed);
        std::vector<char> row(static_cast<size_t>(width) * 3);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    int base = (x * 255 / width + y * 255 / height + c * 85 + static_cast<int>(seed) * 37) % 256;
                    int n = noise > 0 ? static_cast<int>(rng() % static_cast<unsigned>(noise + 1)) - noise / 2 : 0;
                    int v = base + n;
                    row[static_cast<size_t>(x) * 3 + c] = static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            }
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
    }
    std::string cmd = "cjpeg -quality " + std::to_string(quality) + " " + ppm + " > " + jpg;
    std::vector<uint8_t> bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(jpg, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(ppm.c_str());
    unlink(jpg.c_str());
    rmdir(dir);
    return bytes;
}
