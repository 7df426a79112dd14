// The frame packet sent to viewers, little-endian, fields back to back:
//   0 magic 0x55AACC33 | 4 version 1 | 5 tag "03320522" | 13 exposure (float)
//   | 17 frame ID (int32) | 21 data length n (uint32) | 25 JPEG data
//   | 25+n checksum: byte sum of offsets 4 .. 24+n (uint32, wraps).
#pragma once

#include <cstdint>

#include "cq50_dev.h"

constexpr uint32_t kPacketMagic = 0x55AACC33;
constexpr uint8_t kPacketVersion = 1;
constexpr char kPacketTag[8] = {'0', '3', '3', '2', '0', '5', '2', '2'};
constexpr uint32_t kPacketHeaderSize = 25;
constexpr uint32_t kPacketOverhead = kPacketHeaderSize + 4;

// Byte sum of data, modulo 2^32 (not a cyclic check despite the name).
uint32_t calculateCRC(const uint8_t* data, uint32_t len);

// Allocates (malloc) and fills one packet for the frame; the caller frees
// it. On failure *out is null and *outLen 0.
void packImageData(const CQ50Image_t& frame, uint8_t** out, uint32_t* outLen);
