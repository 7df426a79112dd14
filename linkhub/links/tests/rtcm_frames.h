// RTCM 3 frames built from a message number and body for the tests, with a
// CRC-24Q computed independently of the code under test (table-free, from
// the polynomial with its top bit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline uint32_t crc24q_reference(const std::string& bytes) {
    uint32_t crc = 0;
    for (unsigned char b : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            uint32_t in = (b >> bit) & 1u;
            uint32_t top = (crc >> 23) & 1u;
            crc = (crc << 1) & 0xFFFFFF;
            if (top ^ in) crc ^= 0x864CFB;
        }
    }
    return crc;
}

// A body of n bytes whose first 12 bits are the message number.
inline std::string rtcm_body(int number, size_t n, unsigned seed = 1) {
    std::string body(n, '\0');
    uint32_t x = seed * 2654435761u;
    for (auto& c : body) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    body[0] = static_cast<char>(number >> 4);
    body[1] = static_cast<char>(((number & 0x0F) << 4) | (static_cast<uint8_t>(body[1]) & 0x0F));
    return body;
}

inline std::string rtcm_frame(const std::string& body) {
    std::string f;
    f += static_cast<char>(0xD3);
    f += static_cast<char>((body.size() >> 8) & 0x03);
    f += static_cast<char>(body.size() & 0xFF);
    f += body;
    uint32_t crc = crc24q_reference(f);
    f += static_cast<char>(crc >> 16);
    f += static_cast<char>(crc >> 8);
    f += static_cast<char>(crc);
    return f;
}

// The sentence the board must get for a transformation message frame.
inline std::string pkrm_rtcm_sentence(int number, const std::string& body) {
    std::string s = "$PKRM,RTCM" + std::to_string(number) + "," + std::to_string(body.size()) + "," + body;
    uint8_t sum = 0;
    for (size_t i = 1; i < s.size(); ++i) sum ^= static_cast<uint8_t>(s[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return s + tail;
}
