// Fuzz target: bytes from the GNSS board into the command layer
// (Process_UserCommand: line assembly, dispatch and every reply handler).
//
// Nothing reaches this machine: shell commands go to the system seam's
// recording back-end, the clocks start from the same point every input, bytes for the board land in a process-local send segment, the
// caster's source table goes to a temporary folder, and recording to the
// SD card (absolute "/sdcard/...") fails because that folder must not exist.
//
// The first input byte chooses how the rest arrives: bits 0-6 the piece
// length (0: all in one piece; else lines split across reads); bit 7 clear
// means the checksum after '*' of every "#..." reply line is set right
// first (as the command layer computes it), so mutated replies get past
// the check and reach their handlers; set, the bytes arrive unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "links/usart_send.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

shm::SendSegment g_board;    // what the board would receive
sys::RecordingSystem g_sys;  // shell commands of the current input, the clocks
std::string g_dir;           // temporary folder of this run
std::string g_sourcetable;

int hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// XOR of the bytes after '#' up to '*', CR, LF, blank or NUL, written as
// the two hex digits after the '*' when there is room. "#EMMC" frames have
// a checksum of their own and are left alone.
void fix_reply_checksums(std::vector<uint8_t>& b) {
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] != '#') continue;
        if (b.size() - i >= 5 && std::memcmp(&b[i], "#EMMC", 5) == 0) continue;
        uint8_t x = 0;
        size_t k = i + 1;
        for (; k < b.size(); ++k) {
            const uint8_t folded = b[k] & 0xDF;
            if (b[k] == '\r' || folded == 0 || folded == '\n') break;
            x ^= b[k];
        }
        if (k + 2 < b.size() && b[k] == '*') {
            b[k + 1] = static_cast<uint8_t>(hex_digit(x >> 4));
            b[k + 2] = static_cast<uint8_t>(hex_digit(x));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (access("/sdcard", F_OK) == 0) {
        std::fprintf(stderr, "fuzz_command: /sdcard exists here; recording would write to it. Refusing to run.\n");
        std::abort();
    }
    char dir[] = "/tmp/lh_fuzz_command_XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = dir;
    g_sourcetable = g_dir + "/sourcetable.dat";
    std::atexit([] {
        unlink(g_sourcetable.c_str());
        rmdir(g_dir.c_str());
    });
    sys::set_path(sys::Path::sourcetable, g_sourcetable.c_str());
    g_sys.answer("pidof").status = 1;
    sys::use_system(&g_sys);
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    state_reset_for_tests();
    InitCommandBuf();
    std::memset(&g_board, 0, sizeof g_board);
    reset_usart_send_queue();
    attach_send_segment(&g_board);
    g_sys.commands.clear();
    g_sys.wall = 1780315200;  // 2026-06-01 12:00:00 UTC
    g_sys.wall_nsec = 0;
    g_sys.mono = timespec{1000, 0};

    std::vector<uint8_t> bytes(data + 1, data + size);
    if (!(data[0] & 0x80)) fix_reply_checksums(bytes);
    const size_t piece = (data[0] & 0x7F) ? (data[0] & 0x7F) : bytes.size();
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const size_t n = left < piece ? left : piece;
        Process_UserCommand(p, static_cast<uint32_t>(n));
        p += n;
        left -= n;
    }

    // Take what was sent, as app would, so the queue never fills up.
    for (int i = 0; i < 64; ++i) {
        g_board.read_pos = g_board.write_pos;
        if (usart_send_queued() == 0) break;
        flush_usart_send_queue();
    }
    reset_usart_send_queue();
    USARTINFO_SEND = nullptr;
    return 0;
}
