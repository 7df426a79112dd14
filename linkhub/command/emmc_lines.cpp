// "#EMM" lines: hexadecimal correction and raw lines, and binary
// "#EMMC,HEX_R," frames that may hold CR, LF and '*' in their data.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "emmc_recording.h"
#include "line_assembler.h"
#include "line_fields.h"
#include "line_handlers.h"
#include "log/elog.h"
#include "sentence_rings.h"
#include "state/config_records.h"
#include "text_compare.h"

namespace {

constexpr char kHexPrefix[] = "#EMMC,HEX_R,";
constexpr uint32_t kHexPrefixLen = 12;
constexpr size_t kMaxNameLen = 48;

// Decodes the hexadecimal pairs of line[from, n) into out (room for
// kLineLimit / 2 bytes) and returns their count; how many characters before
// the terminator (the last byte) are not data depends on which byte ended
// the line. Never reads outside the line.
uint32_t decode_hex(const char* line, uint32_t from, uint32_t n, uint8_t* out) {
    const char term = line[n - 1];
    const uint32_t skip = term == '*' ? 1 : term == '\r' ? 4 : 5;  // terminator included
    if (n < from + skip) return 0;
    const uint32_t end = n - skip;
    uint32_t count = 0;
    for (uint32_t i = from; i + 2 <= end; i += 2) out[count++] = char2HEX(line[i], line[i + 1]);
    return count;
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// line[0, n) ends in '*', two hexadecimal digits, CR, LF.
bool frame_trailer_ok(const char* line, uint32_t n) {
    return n >= 5 && line[n - 5] == '*' && hex_digit(line[n - 4]) && hex_digit(line[n - 3]) && line[n - 2] == '\r' &&
           line[n - 1] == '\n';
}

// "#EMMC,R,<name>,<hex>": the name, then the data for recording.
void handle_raw_hex_line(const char* line, uint32_t n) {
    const uint32_t name_at = 8;
    const char* comma = static_cast<const char*>(std::memchr(line + name_at, ',', n - name_at));
    if (!comma) {
        log_e("EMMC,R line without data:%s", line);
        return;
    }
    const uint32_t name_len = static_cast<uint32_t>(comma - line) - name_at;
    if (name_len > kMaxNameLen) {
        log_e("EMMC,R file name out of index:%d", static_cast<int>(name_at + kMaxNameLen + 2));
        return;
    }
    char name[kMaxNameLen + 1] = {};
    std::memcpy(name, line + name_at, name_len);
    // a name is a file in the day folder, nothing else
    if (std::strchr(name, '/') || name[0] == '.' || std::strlen(name) != name_len) {
        log_e("EMMC,R file name refused:%s", name);
        return;
    }
    if (name_len) CopyField(SysInfoConfig_current.EmmcFileName, sizeof SysInfoConfig_current.EmmcFileName, name);
    uint8_t data[kLineLimit / 2];
    AppendRecordingData(data, decode_hex(line, name_at + name_len + 1, n, data));
    save_data_EMMC_R();
}

// Parsed header of a "#EMMC,HEX_R," frame: where its data starts and how
// long the whole frame is.
struct HexFrameHeader {
    uint32_t data_at;
    uint32_t count;
    uint32_t total;
};

// True when line[0, n) starts with a complete, well-formed frame header.
bool parse_hex_header(const char* line, uint32_t n, HexFrameHeader& h) {
    if (n <= kHexPrefixLen || !CompareString_Aa(line, kHexPrefix, kHexPrefixLen)) return false;
    const char* comma = static_cast<const char*>(std::memchr(line + kHexPrefixLen, ',', n - kHexPrefixLen));
    if (!comma) return false;
    uint32_t i = static_cast<uint32_t>(comma - line) + 1;
    uint32_t count = 0, digits = 0;
    while (i < n && digits < 5 && line[i] >= '0' && line[i] <= '9') {
        count = count * 10 + static_cast<uint32_t>(line[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || count == 0 || i >= n || line[i] != ',') return false;
    h.data_at = i + 1;
    h.count = count;
    h.total = h.data_at + count + 5;
    return true;
}

}  // namespace

int ProcessEMMC_HEX_Command(const char* line, uint32_t n) {
    if (n < 10) {
        std::printf("EMMC HEX R Command Length Error: %d\r\n", 1);
        return kEmmcFrameBroken;
    }
    if (!frame_trailer_ok(line, n)) return kEmmcFrameIncomplete;
    if (!CompareString_Aa(line, kHexPrefix, kHexPrefixLen)) {
        std::printf("EMMC HEX R Command Prefix Error: %d\r\n", 2);
        return kEmmcFrameIncomplete;
    }
    // file name: only '-', '+', '_', digits and A-F / a-f are kept
    uint32_t i = kHexPrefixLen;
    if (i < n && line[i] == ',') {
        std::printf("EMMC HEX R File Name Empty: %d\r\n", 3);
        return kEmmcNameRefused;
    }
    char name[kMaxNameLen + 1] = {};
    size_t kept = 0;
    for (; i < n && line[i] != ','; ++i) {
        const char c = line[i];
        const bool allowed = c == '-' || c == '+' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
                             (c >= 'a' && c <= 'f');
        if (!allowed) continue;
        if (kept == kMaxNameLen) {
            std::printf("EMMC HEX R File Name Length Error: %d\r\n", 4);
            return kEmmcNameRefused;
        }
        name[kept++] = c;
    }
    if (i >= n) return kEmmcFrameBroken;
    if (kept == 0) std::strcpy(name, "unknown");
    char* current = SysInfoConfig_current.EmmcFileName;
    if (std::strlen(current) != std::strlen(name) || !CompareString_Aa(current, name, std::strlen(name)))
        CopyField(current, sizeof SysInfoConfig_current.EmmcFileName, name);

    // byte count: up to 5 decimal digits, then ','
    ++i;
    uint32_t count = 0, digits = 0;
    for (; digits < 5 && i < n && line[i] != ','; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9') {
            std::printf("EMMC HEX R Data Length Error: %d\r\n", 5);
            return kEmmcFrameBroken;
        }
        count = count * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    if (count == 0 || i >= n || line[i] != ',') {
        std::printf("EMMC HEX R Data Length Format Error: %d\r\n", 6);
        return kEmmcFrameBroken;
    }
    ++i;
    if (n != i + count + 5) {
        std::printf("input_len:%d, i:%d, data_length:%d\r\n", static_cast<int>(n), static_cast<int>(i),
                    static_cast<int>(count));
        std::printf("EMMC HEX R Data Length Error: %d\r\n", 7);
        return kEmmcFrameBroken;
    }
    uint8_t x = 0;
    for (uint32_t k = 0; k < count; ++k) x ^= static_cast<uint8_t>(line[i + k]);
    const uint8_t received = char2HEX(line[n - 4], line[n - 3]);
    if (x != received) {
        std::printf("EMMC HEX R Checksum Error: %d, XOR:%02X, Checksum:%02X\r\n", 8, x, received);
        return kEmmcChecksumError;
    }
    AppendRecordingData(reinterpret_cast<const uint8_t*>(line + i), count);
    return kEmmcFrameStored;
}

uint32_t RecordFrameTotal(const char* line, uint32_t n) {
    HexFrameHeader h;
    return parse_hex_header(line, n, h) ? h.total : 0;
}

uint32_t RecordFrameDataAt(const char* line, uint32_t n) {
    HexFrameHeader h;
    return parse_hex_header(line, n, h) ? h.data_at : 0;
}

RecordLineResult HandleRecordLine(const char* line, uint32_t n) {
    if (n >= 9 && CompareString_Aa(line, "#EMMC,D,,", 9)) {
        uint8_t data[kLineLimit / 2];
        RingAppend(EMMCParser.d, kEmmcRingSize, &EMMCParser.d_pos, data, decode_hex(line, 9, n, data));
        return kRecordLineDone;
    }
    if (n >= 8 && CompareString_Aa(line, "#EMMC,R,", 8)) {
        handle_raw_hex_line(line, n);
        return kRecordLineDone;
    }
    // A binary frame keeps collecting across CR, LF and '*' in its data
    // while it is short of the byte count its header announced. Once it has
    // its count it must end in '*', two hex digits, CR, LF; if it does not,
    // the count was wrong and the bytes taken after the header may hold the
    // next lines, so they are handed back instead of being dropped.
    HexFrameHeader h;
    if (parse_hex_header(line, n, h)) {
        if (n < h.total && h.total <= kLineLimit) return kRecordLineCollect;
        if (h.total > kLineLimit) {
            std::printf("EMMC HEX R Data Length Error: %d\r\n", 9);  // can never fit a line
            return kRecordLineDamaged;
        }
        if (n != h.total || !frame_trailer_ok(line, n)) {
            std::printf("EMMC HEX R Frame End Error: %d\r\n", 10);
            return kRecordLineDamaged;
        }
    }
    if (ProcessEMMC_HEX_Command(line, n) == kEmmcFrameStored) save_data_EMMC_R();
    return kRecordLineDone;
}
