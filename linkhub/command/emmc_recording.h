// Receiver-log lines ("#EMM"): correction data and raw data for recording.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of ProcessEMMC_HEX_Command.
enum EmmcHexResult {
    kEmmcFrameStored = 0,        // data appended to the raw ring
    kEmmcFrameIncomplete = 1,    // not ended by '*', checksum, CR, LF / not a frame
    kEmmcNameRefused = 2,
    kEmmcFrameBroken = 3,        // length or count errors
    kEmmcChecksumError = 4,
};

// Checks a complete "#EMMC,HEX_R,<name>,<count>,<data>*hh\r\n" frame of n
// bytes and appends its data to the raw ring (result 0).
int ProcessEMMC_HEX_Command(const char* line, uint32_t n);

// Appends what the raw ring holds beyond the writer's cursor to the current
// recording file on the SD card.
void save_data_EMMC_R();

// The same under another storage root (the card is "/sdcard").
void SaveRecordingUnder(const char* root);

// Writes count bytes to file; returns how many were written (logs a short write).
size_t fprintf_data(void* file, const uint8_t* bytes, size_t count);

// Start-up reset of the payload rings and the writer's cursor.
void ResetEmmcBuffers();
