// Appending to the receiver data rings of command.h.
#pragma once

#include <cstdint>

// Copies len bytes into ring data of capacity K at *pos and advances *pos
// (wrapping at K). Lines longer than the ring keep only their last K-1 bytes.
void RingAppend(uint8_t* data, uint32_t K, uint32_t* pos, const void* bytes, uint32_t len);
void RingAppend16(uint8_t* data, uint32_t K, uint16_t* pos, const void* bytes, uint32_t len);
