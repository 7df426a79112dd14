// Handlers of complete lines, one per line kind (called by the assembler).
#pragma once

#include <cstdint>

void HandleTextLine(const char* line, uint32_t length);         // 'C'
void HandleInertialLine(const char* line, uint32_t length);     // 'F'
void HandleProprietaryLine(const char* line, uint32_t length);  // '>'
void HandleReplyLine(const char* line, uint32_t length);        // '?'
void HandleSicLine(const char* line, uint32_t length);          // 'E'

// 'D': called at every CR, LF or '*' (the last byte of line), and when a
// binary frame has reached its announced length.
enum RecordLineResult : uint8_t {
    kRecordLineDone,     // the line is finished
    kRecordLineCollect,  // a binary frame is still short of its length
    kRecordLineDamaged,  // a binary frame with a complete header does not end
                         // as announced: the bytes after its header belong to
                         // whatever followed and are looked at again
};
RecordLineResult HandleRecordLine(const char* line, uint32_t length);

// Total length of the binary frame that line[0, length) begins (header
// complete), or 0.
uint32_t RecordFrameTotal(const char* line, uint32_t length);

// Where the data of that frame begins (the byte after its header), or 0.
uint32_t RecordFrameDataAt(const char* line, uint32_t length);
