// The line assembler: a byte-at-a-time state machine that finds the board's
// lines in its output stream, classifies each by its first four characters
// and hands complete lines to the handler of their kind.
#pragma once

#include <cstdint>

// Assembler states. Idle and the three prefix states resynchronise on
// anything that cannot start a line; the kind states collect a line.
enum LineState : uint8_t {
    kIdle = 0,
    kPrefix1 = 1,
    kPrefix2 = 2,
    kPrefix3 = 3,
    kKindText = 'C',         // NMEA and text sentences
    kKindInertial = 'F',     // inertial sentences
    kKindProprietary = '>',  // "$PKRM" / "#PKRM"
    kKindRecord = 'D',       // receiver-log lines ("#EMM")
    kKindReply = '?',        // checksummed configuration replies
    kKindSic = 'E',          // SIC channel
};

constexpr uint32_t kLineLimit = 2080;  // longest line of every kind but SIC
constexpr uint32_t kSicLineLimit = 1024;

struct UserCommand_t {
    uint8_t state;
    uint16_t length;
    uint16_t frame_total;       // length of a binary frame once its header is known, else 0
    char line[kLineLimit + 1];  // NUL-terminated after the last stored byte
};

extern UserCommand_t UserCommand;

// Kind of a line from its first four characters, kIdle when none matches.
LineState ClassifyLinePrefix(const char* first4);
