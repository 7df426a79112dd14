// Cost of finding the whole RTCM 3 frames of a correction piece
// (rtcm_sendable_prefix), per kB, on a recorded real stream and on hostile
// input a caster could send: every byte a preamble 0xD3 followed by a
// length byte 03 (a 1029-byte candidate frame at each position), and
// preambles with random lengths. Pieces of 20 kB, the caster ring's size.
//
//   bench_rtcm [rtcm-file] [seconds-per-case]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "links/rtcm_forward.h"

namespace {

constexpr size_t kPiece = 20480;

double ns_per_kb(const std::string& data, double seconds, size_t* sink) {
    using clock = std::chrono::steady_clock;
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    size_t bytes = 0, rounds = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        for (size_t off = 0; off < data.size(); off += kPiece) {
            const size_t n = std::min(kPiece, data.size() - off);
            *sink += rtcm_sendable_prefix(b + off, n);
            bytes += n;
        }
        ++rounds;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds || rounds < 3);
    return elapsed * 1e9 / (static_cast<double>(bytes) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = argc > 1 && argv[1][0] ? argv[1] : "/work/shared/data/rtcm/GMSD7_20121014.rtcm3";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    std::ifstream in(file, std::ios::binary);
    std::string real((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (real.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file);
        return 1;
    }
    if (real.size() > 2000000) real.resize(2000000);
    std::string d3_03(kPiece * 20, '\0');
    for (size_t i = 0; i < d3_03.size(); ++i) d3_03[i] = (i % 2 == 0) ? '\xD3' : '\x03';
    std::string d3_random(kPiece * 20, '\0');
    uint32_t x = 1;
    for (size_t i = 0; i < d3_random.size(); ++i) {
        x = x * 1103515245u + 12345u;
        d3_random[i] = (i % 3 == 0) ? '\xD3' : static_cast<char>((i % 3 == 1) ? (x >> 16) & 3 : x >> 16);
    }
    size_t sink = 0;
    const double r = ns_per_kb(real, seconds, &sink);
    const double h1 = ns_per_kb(d3_03, seconds, &sink);
    const double h2 = ns_per_kb(d3_random, seconds, &sink);
    std::printf("whole-frame check (rtcm_sendable_prefix), 20 kB pieces:\n");
    std::printf("  real RTCM (%zu bytes of %s): %8.1f us per kB\n", real.size(), file, r / 1000);
    std::printf("  hostile D3 03 D3 03 ...:             %8.1f us per kB  (%.2fx real)\n", h1 / 1000, h1 / r);
    std::printf("  hostile D3 <0..3> <any> ...:         %8.1f us per kB  (%.2fx real)\n", h2 / 1000, h2 / r);
    std::printf("  one 20 kB hostile piece: %.2f ms (the board's receive ring holds 444 ms at full rate)\n",
                std::max(h1, h2) * 20 / 1e6);
    std::printf("  (target: hostile no more than 3x real)  [checksum %zu]\n", sink % 7);
    return 0;
}
