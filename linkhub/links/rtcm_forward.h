// RTCM 3 frame checker on the rover's correction stream: every frame's
// CRC-24Q is checked, and the coordinate transformation messages 1021..1027
// are forwarded to the board as "$PKRM,RTCM<number>,<body length>,<body>*XX".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kRtcmFrameBufferSize = 4096;

enum RtcmState : uint8_t {
    kRtcmHunt = 0,     // waiting for the preamble 0xD3
    kRtcmLength1 = 1,  // 6 reserved bits (must be 0) and the top 2 length bits
    kRtcmLength2 = 2,  // low 8 length bits
    kRtcmBody = 3,
    kRtcmCrc = 4,  // three CRC bytes, most significant first
};

// The one assembler of the program; lives from start-up (zeroed) to the end.
// The NTRIP client resets it (rtcm_reset) when a caster's stream begins, so
// a frame cut off by one connection's close cannot swallow the next one's
// first frames.
//
// Resynchronisation: a candidate frame that fails (reserved bits set, or a
// CRC that does not check) gives up only its preamble byte; hunting starts
// again at the byte after it, over the bytes already held. A byte that
// merely looks like a preamble, or a frame with a wrong length field, then
// never hides the good frames behind it.
struct RTCMInfo_t {
    uint8_t state;
    uint16_t frame_length;  // 3 + body length: preamble through end of body
    uint16_t message;       // number of the last frame that passed the CRC
    uint8_t frame[kRtcmFrameBufferSize];  // the candidate frame from its preamble on, CRC included
    uint16_t count;                       // bytes held in frame
    uint32_t received_crc;
};

extern RTCMInfo_t RTCMInfo;

// Feeds a piece of the stream (length < 1: nothing). A frame that fails its
// CRC prints "$PKRM,DEBUG,RTCM CRC ERROR,R:%X,C:%X\r\n" on standard output;
// hunting resumes at the byte after its preamble.
void DecoderRTCM1021_1027(const uint8_t* bytes, int length);

// CRC-24Q of RTCM 3 (polynomial 0x864CFB, initial 0, MSB first, no final
// xor); 0 for an empty input.
uint32_t RTCM_crc_octets(const uint8_t* bytes, int length);

// How many leading bytes of a correction piece can go to the board now
// without ending inside an RTCM 3 frame: everything up to the start of a
// frame whose bytes are not all in yet (a frame is 0xD3, six zero bits, a
// 10-bit length, the body and a CRC-24Q that checks). Bytes that are not
// part of a checked frame never wait. The board's input is shared with
// other senders (the HEART line, a link's bytes): a frame sent in two
// messages can have another message between its halves and be lost.
size_t rtcm_sendable_prefix(const uint8_t* bytes, size_t length);

// The stream ended (a new one begins): whole frames still held behind an
// unfinished candidate are taken, then the assembler is back to its
// start-up state.
void rtcm_reset();
// Tests: the same.
inline void rtcm_reset_for_tests() { rtcm_reset(); }
