// Receiver-log lines ("#EMM"): correction data and raw data for recording.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of ProcessEMMC_HEX_Command.
enum EmmcHexResult {
    kEmmcFrameStored = 0,      // data appended to the raw ring
    kEmmcFrameIncomplete = 1,  // not ended by '*', checksum, CR, LF / not a frame
    kEmmcNameRefused = 2,
    kEmmcFrameBroken = 3,  // length or count errors
    kEmmcChecksumError = 4,
};

// Checks a complete "#EMMC,HEX_R,<name>,<count>,<data>*hh\r\n" frame of n
// bytes and appends its data to the raw ring (result 0).
int ProcessEMMC_HEX_Command(const char* line, uint32_t n);

// Appends bytes for recording to the raw ring (and counts them, so the
// writer knows how much an overrun of the ring has cost).
void AppendRecordingData(const uint8_t* bytes, uint32_t count);

// A raw line's data is in the ring: it goes to the current recording file
// on the SD card (day folder, name, extension as of this line) by the end
// of the board input it came in (FlushRecording). The lines of one input
// for one file are appended with one write; a line for another file (or
// day) writes the earlier ones first, and half a ring of waiting data is
// written at once. The file stays open from one input to the next while it
// keeps taking the data (at most a second after it was opened, and not past
// a turn without board input 200 ms after the last write: RecordingQuiet). When the card could not take the data
// for so long that the ring was overrun, the bytes lost are logged once
// when the loss begins and once, with the total, when recording catches up.
void save_data_EMMC_R();

// Writes the raw lines still waiting (called at the end of each board input).
void FlushRecording();

// A turn brought no board input: the recording file is closed when nothing
// was written to it for 200 ms.
void RecordingQuiet();

// Appends everything waiting to the current file under another storage root
// (the card is sys::Path::sdcard), now.
void SaveRecordingUnder(const char* root);

// Writes count bytes to the open file; returns how many were written (logs a short write).
size_t fprintf_data(int fd, const uint8_t* bytes, size_t count);

// Start-up reset of the payload rings and the writer's cursor.
void ResetEmmcBuffers();
