// Handlers of complete lines, one per line kind (called by the assembler).
#pragma once

#include <cstdint>

void HandleTextLine(const char* line, uint32_t length);          // 'C'
void HandleInertialLine(const char* line, uint32_t length);      // 'F'
void HandleProprietaryLine(const char* line, uint32_t length);   // '>'
void HandleReplyLine(const char* line, uint32_t length);         // '?'
void HandleSicLine(const char* line, uint32_t length);           // 'E'

// 'D': called at every CR, LF or '*' (the last byte of line); returns true
// when the line is finished, false while a binary frame keeps collecting.
bool HandleRecordLine(const char* line, uint32_t length);
