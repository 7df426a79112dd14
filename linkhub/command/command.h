// The receiver command layer as the rest of linkhub sees it: the consumer of
// the receive ring and its reset. The rings of receiver data it fills are
// shared records (state/receiver_rings.h).
#pragma once

#include <cstdint>

#include "state/receiver_rings.h"

// Consumes what the board wrote to the receive ring since the last call:
// data is the ring's data area of `size` bytes, write_pos app's write index.
void Process_UserCommand_Data(const uint8_t* data, uint32_t write_pos, uint32_t size);

// Feeds count bytes to the line assembler (lines may arrive in pieces).
void Process_UserCommand(const uint8_t* bytes, uint32_t count);

// Start-up reset (called by InitALLBuf): assembler idle, write indexes of
// the NMEA ring and both receiver-log rings at 0.
void InitCommandBuf();
