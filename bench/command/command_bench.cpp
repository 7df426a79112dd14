// Throughput of the command layer: a realistic board stream (NMEA at 20 Hz,
// configuration replies, SIC messages and binary "#EMMC,HEX_R," frames) fed
// through Process_UserCommand in ring-sized pieces. Shell commands are not
// run and the clock is fixed; nothing is sent anywhere.
//
//   bench_command [seconds-of-stream] [repetitions] [frames 0|1]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

std::string checksummed(const std::string& body, char lead) {
    unsigned x = 0;
    for (unsigned char c : body) x ^= c;
    char cs[8];
    std::snprintf(cs, sizeof cs, "*%02X\r\n", x);
    return lead + body + cs;
}

std::string hex_frame(int seq, size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 131 + seq * 7) & 0xFF);
    unsigned x = 0;
    for (unsigned char c : data) x ^= c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "#EMMC,HEX_R,BENCH01," + std::to_string(n) + "," + data + tail;
}

// One second of typical board output at 20 Hz (about a third of what a
// 460800-baud UART can carry).
std::string one_second(int sec, bool frames) {
    std::string s;
    for (int k = 0; k < 20; ++k) {
        char t[16];
        std::snprintf(t, sizeof t, "%02d%02d%02d.%02d", 12, 30 + sec / 60 % 30, sec % 60, k * 5);
        s += checksummed(
            std::string("GNGGA,") + t + ",3114.12345678,N,12128.43210987,E,4,24,0.6,12.345,M,8.5,M,1.0,0000", '$');
        s += checksummed(std::string("GNRMC,") + t + ",A,3114.12345678,N,12128.43210987,E,0.01,0.0,191226,,,D", '$');
        s += checksummed("GNGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,0.9,0.6,0.7,1", '$');
        s += checksummed("GNGSA,A,3,65,66,67,68,69,70,71,72,,,,,0.9,0.6,0.7,2", '$');
        for (int g = 1; g <= 3; ++g)
            s += checksummed("GPGSV,3," + std::to_string(g) + ",12,01,40,083,46,02,17,308,41,03,65,123,45,04,20,200,38",
                             '$');
        s += checksummed("GNVTG,0.0,T,,M,0.01,N,0.02,K,D", '$');
        s += checksummed("INNAVI,1,2,3,4,5,6,7,8", '$');
    }
    s += checksummed(
        std::string("GNZDA,1230") + (sec % 60 < 10 ? "0" : "") + std::to_string(sec % 60) + ".00,19,06,2026,00,00",
        '$');
    s += checksummed("SET,SOCKET1,TCP-CLIENT,192.168.10.20,2101,0,GNSS-TEXT", '#');
    s += checksummed("GET,MODE,ROVER", '#');
    s += "#SIC,,get,DEVICE.cur_datalink,OK,network\r\n";
    s += "$PKRM,VISION,1,2,3*00\r\n";
    if (frames)
        for (int f = 0; f < 4; ++f) s += hex_frame(sec * 4 + f, 1000);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 20;
    const bool frames = argc > 3 ? std::atoi(argv[3]) != 0 : true;
    sys::RecordingSystem rec;  // commands recorded, never run
    rec.default_output = "CN,156\n";
    rec.wall = 1781870400;  // 2026-06-19
    sys::ScopedSystem in_place(rec);
    // The card is absent, as on a PC: each frame's file open fails (and the
    // remount it asks for is only recorded).
    char absent[] = "/tmp/bench_command.XXXXXX";
    if (!mkdtemp(absent)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string card = std::string(absent) + "/no-card";
    sys::set_path(sys::Path::sdcard, card.c_str());
    state_reset_for_tests();

    std::string stream;
    for (int s = 0; s < seconds; ++s) stream += one_second(s, frames);

    InitCommandBuf();
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    const size_t piece = 4096;  // what one main-loop turn typically takes
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r, rec.commands.clear())
        for (size_t i = 0; i < stream.size(); i += piece)
            Process_UserCommand(bytes + i, static_cast<uint32_t>(std::min(piece, stream.size() - i)));
    auto t1 = std::chrono::steady_clock::now();

    const double secs = std::chrono::duration<double>(t1 - t0).count();
    const double total = static_cast<double>(stream.size()) * reps;
    const double rate = total / secs;
    const double uart = 46080.0;  // 460800 baud, 10 bits per byte
    std::printf("stream: %zu bytes per pass (%d s of board output at 20 Hz%s), %d passes\n", stream.size(), seconds,
                frames ? ", 4 HEX_R frames/s" : "", reps);
    std::printf("bytes_processed=%.0f\n", total);
    std::printf("throughput: %.1f MB/s (%.0f x the UART rate of 46080 B/s; target 1000 x = 46 MB/s)\n", rate / 1e6,
                rate / uart);
    std::printf("last GGA kept: %.40s...\n", NMEAParser.last_gga);
    sys::set_path(sys::Path::sdcard, nullptr);
    rmdir(absent);
    return 0;
}
