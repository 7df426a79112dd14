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

// The one assembler of the program; lives from start-up (zeroed) to the end
// and is not reset between caster connections.
struct RTCMInfo_t {
    uint8_t state;
    uint16_t frame_length;  // 3 + body length: preamble through end of body
    uint16_t message;       // number of the last frame that passed the CRC
    uint8_t frame[kRtcmFrameBufferSize];
    uint16_t count;  // bytes stored in frame, or CRC bytes seen
    uint32_t received_crc;
};

extern RTCMInfo_t RTCMInfo;

// Feeds a piece of the stream (length < 1: nothing). A frame that fails its
// CRC prints "$PKRM,DEBUG,RTCM CRC ERROR,R:%X,C:%X\r\n" on standard output
// and is dropped.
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

// Tests: the assembler back to its start-up state.
void rtcm_reset_for_tests();
