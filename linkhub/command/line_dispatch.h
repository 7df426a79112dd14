// Checksum test and first-level dispatch of configuration replies and SIC
// messages.
#pragma once

#include <cstdint>

// 1 while a "#SET" line (or a SIC "set" message) is handled, 0 for "#GET".
extern uint8_t mcFlag_SET_GET;

// XOR checksum test of a configuration reply: 1 accepted, 0 rejected.
int ExecuteCMD_DEV_XOR(const char* line);

// A checksummed "#SET"/"#GET" reply: sets mcFlag_SET_GET and dispatches.
void ExecuteCMD_CMD_INFO_DEV(const char* line);

// A SIC message without its first six characters.
void ExecuteCMD_CMD_INFO(const char* text);
