#include "links/sourcetable.h"

#include <cstdio>
#include <cstring>

#include "links/usart_send.h"
#include "log/elog.h"
#include "state/net_run_info.h"

namespace {

constexpr uint16_t kPrefixLen = sizeof kSourcetablePrefix - 1;  // 46
constexpr size_t kResultSize = sizeof NET_run_info.mount_result;
// The end adds "XX\r\n" after the '*' that replaces the last '|', and a NUL:
// records are collected only while that tail still fits.
constexpr uint16_t kCollectLimit = kResultSize - 5;

constexpr char kStr[] = "STR;";
constexpr char kEnd[] = "ENDSOURCE";  // then "TABL" may repeat, "E" ends

enum TableState : uint8_t {
    kIdle,
    kMatchStr,  // matched kStr up to nMatched
    kInRecord,
    kMatchEnd,  // matched kEnd up to nMatched
    kEndTail,   // "ENDSOURCE" seen: T, A, B, L wait, E ends
};

uint8_t TABLE_STATUS = kIdle;
uint8_t nSSemiColonTimes = 0;  // semicolons seen in the current record
uint16_t nResultLen = 0;       // length of the result text; 0: nothing collected
uint8_t nMatched = 0;
uint32_t nEnds = 0;  // lists ended, complete or empty

void append(char ch) {
    char* out = NET_run_info.mount_result;
    // The text was cleared under a list being collected (a new web request):
    // start again rather than write after the zeroed part.
    if (nResultLen == 0 || out[0] == '\0') {
        std::memset(out, 0, kResultSize);
        std::memcpy(out, kSourcetablePrefix, kPrefixLen);
        nResultLen = kPrefixLen;
    }
    if (nResultLen < kCollectLimit) out[nResultLen++] = ch;
}

// One byte of a record: mountpoint ':' (identifier skipped) format '|'.
void record_byte(uint8_t b) {
    if (b == ';') {
        ++nSSemiColonTimes;
        if (nSSemiColonTimes == 1) append(':');
        if (nSSemiColonTimes == 3) {
            append('|');
            TABLE_STATUS = kIdle;
        }
        return;
    }
    // A record never spans lines in a sourcetable; control bytes are not
    // copied, so the sentence stays one line for the board.
    if (b < 0x20) return;
    if (nSSemiColonTimes == 0 || nSSemiColonTimes == 2) append(static_cast<char>(b));
}

void end_of_list() {
    char* out = NET_run_info.mount_result;
    ++nEnds;
    if (out[0] == '\0') nResultLen = 0;  // cleared under it: nothing of this list is left
    // A list cut at the size limit ends at its last complete record.
    while (nResultLen > kPrefixLen && out[nResultLen - 1] != '|') out[--nResultLen] = '\0';
    if (nResultLen <= kPrefixLen) {
        nResultLen = 0;
        NET_run_info.mount_detect_state = 0;
        log_i("SOURCETABLE_ENCODE is NULL");
        return;
    }
    const uint16_t star = static_cast<uint16_t>(nResultLen - 1);
    out[star] = '*';
    uint8_t sum = 0;
    for (uint16_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(out[i]);
    std::snprintf(out + star + 1, kResultSize - star - 1, "%02X\r\n", sum);
    log_i("SOURCETABLE_ENCODE_Len:%d", static_cast<int>(star));
    log_i("%s", out);
    send_usart_data(out, static_cast<int>(std::strlen(out)));
    NET_run_info.mount_detect_state = 3;
    nResultLen = 0;
}

void idle_byte(uint8_t b) {
    nSSemiColonTimes = 0;
    if (b == 'S') {
        TABLE_STATUS = kMatchStr;
        nMatched = 1;
    } else if (b == 'E') {
        TABLE_STATUS = kMatchEnd;
        nMatched = 0;
    }
}

}  // namespace

void SOURCETABLE_DECODE(uint8_t b) {
    if (b == 0) return;
    switch (TABLE_STATUS) {
        case kMatchStr:
            if (b != static_cast<uint8_t>(kStr[nMatched])) {
                TABLE_STATUS = kIdle;
                return;
            }
            if (++nMatched == sizeof kStr - 1) TABLE_STATUS = kInRecord;
            return;
        case kInRecord: record_byte(b); return;
        case kMatchEnd:
            // kEnd[0] is the 'E' already seen; compare from 'N' on.
            if (b != static_cast<uint8_t>(kEnd[nMatched + 1])) {
                TABLE_STATUS = kIdle;
                return;
            }
            if (++nMatched == sizeof kEnd - 2) TABLE_STATUS = kEndTail;
            return;
        case kEndTail:
            if (b == 'T' || b == 'A' || b == 'B' || b == 'L') return;
            TABLE_STATUS = kIdle;
            if (b == 'E') end_of_list();
            return;
        default: idle_byte(b); return;
    }
}

void sourcetable_begin() {
    TABLE_STATUS = kIdle;
    nSSemiColonTimes = 0;
    nResultLen = 0;
    nMatched = 0;
}

uint32_t sourcetable_ends() { return nEnds; }

void sourcetable_reset_for_tests() {
    nEnds = 0;
    TABLE_STATUS = kIdle;
    nSSemiColonTimes = 0;
    nResultLen = 0;
    nMatched = 0;
}
