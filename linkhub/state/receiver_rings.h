// Rings of receiver data filled by the command layer from the board's
// lines and read by the network links: each reader keeps its own cursor and
// takes one or two pieces with shm::ring_pieces(size, cursor, write index).
#pragma once

#include <cstdint>

constexpr uint32_t kNmeaRingSize = 20480;
constexpr uint32_t kHmpntRingSize = 1280;
constexpr uint32_t kVisionRingSize = 40960;
constexpr uint32_t kLastGgaSize = 126;
constexpr uint32_t kInsRingSize = 512;
constexpr uint32_t kEmmcRingSize = 20480;

// Sentences from the board, filled by the line assembler.
struct NMEAParser_t {
    uint32_t nmea_pos;                // write index of nmea
    uint8_t nmea[kNmeaRingSize];      // NMEA and text sentences ("GNSS-TEXT")
    uint16_t hmpnt_pos;               // write index of hmpnt
    uint8_t hmpnt[kHmpntRingSize];    // sentences holding "HMPNT"
    char last_gga[kLastGgaSize];      // latest GGA line, NUL-terminated
    uint16_t vision_pos;              // write index of vision
    uint8_t vision[kVisionRingSize];  // proprietary sentences holding "VISION"
};

// Inertial navigation sentences ("INS-NAVI").
struct INSNAVIParser_t {
    uint32_t pos;
    uint8_t data[kInsRingSize];
};

// Payloads of "#EMMC" lines: corrections ("GNSS-DIFF") and raw data
// ("GNSS-RAW"); the raw ring is also what gets recorded to the SD card.
struct EMMCParser_t {
    uint32_t d_pos;
    uint32_t reserved1;
    uint32_t r_pos;
    uint32_t reserved2;
    uint8_t d[kEmmcRingSize];
    uint8_t r[kEmmcRingSize];
};

extern NMEAParser_t NMEAParser;
extern INSNAVIParser_t INSNAVIParser;
extern EMMCParser_t EMMCParser;
