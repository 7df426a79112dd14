// Handling of each complete line by its kind: ring copies and the hand-over
// to the configuration, SIC and proprietary-sentence handlers.
#include "line_dispatch.h"

#include <cstring>

#include "command.h"
#include "dev_commands.h"
#include "line_handlers.h"
#include "log/elog.h"
#include "nmea_receiver.h"
#include "nmea_time.h"
#include "pkrm_sentences.h"
#include "sentence_rings.h"
#include "sic_commands.h"
#include "state/link_counters.h"
#include "state/net_run_info.h"
#include "text_compare.h"

uint8_t mcFlag_SET_GET;

void HandleTextLine(const char* line, uint32_t length) {
    if (Contains(line, "HMPNT")) {
        RingAppend16(NMEAParser.hmpnt, kHmpntRingSize, &NMEAParser.hmpnt_pos, line, length);
    } else {
        RingAppend(NMEAParser.nmea, kNmeaRingSize, &NMEAParser.nmea_pos, line, length);
        if (Contains(line, "GGA")) {
            uint32_t n = length < kLastGgaSize - 1 ? length : kLastGgaSize - 1;
            std::memcpy(NMEAParser.last_gga, line, n);
            NMEAParser.last_gga[n] = '\0';
        }
    }
    Process_Data_NMEA(line, length);
    Process_Receiver_NMEA(line, length, link_counters_now_ms());
}

void HandleInertialLine(const char* line, uint32_t length) {
    if (Contains(line, "NAVI")) RingAppend(INSNAVIParser.data, kInsRingSize, &INSNAVIParser.pos, line, length);
}

void HandleProprietaryLine(const char* line, uint32_t length) {
    if (Contains(line, "VISION")) {
        RingAppend16(NMEAParser.vision, kVisionRingSize, &NMEAParser.vision_pos, line, length);
    } else if (!StartsWith_Aa(line, "$PKRM,SLAM-RTK") && !StartsWith_Aa(line, "$PKRM,SOFT-RTK")) {
        log_i("PKRM:%s", line);
        Process_Data_PKRM(line);
    }
    NET_run_info.direct_link = 0;
}

void HandleReplyLine(const char* line, uint32_t) {
    if (!ExecuteCMD_DEV_XOR(line)) {
        log_e("DEV XOR ERROR:%s", line);
        return;
    }
    if (!Contains(line, "INPUT,DIFFERENCE,OK") && !Contains(line, "GET,STATE,STATIC")) {
        log_i("DEV1:%s", line);
        ExecuteCMD_CMD_INFO_DEV(line);
    }
    NET_run_info.direct_link = 0;
}

void HandleSicLine(const char* line, uint32_t length) {
    log_i("SIC:%s", line);
    NET_run_info.direct_link = 0;
    // prefix, comma and the empty field; a shorter line leaves nothing
    ExecuteCMD_CMD_INFO(length >= 6 ? line + 6 : line + length);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int ExecuteCMD_DEV_XOR(const char* line) {
    const char* p = std::strchr(line, '#');
    if (!p) return 0;
    ++p;
    uint8_t computed = 0;
    // the run stops at '*', CR, LF, space or NUL
    for (;; ++p) {
        uint8_t b = static_cast<uint8_t>(*p);
        uint8_t folded = b & 0xDF;
        if (b == '\r' || folded == 0 || folded == '\n') break;
        computed ^= b;
    }
    int received = 0;
    if (*p) {
        ++p;
        for (int i = 0; i < 2; ++i) {
            int v = hex_value(p[i]);
            if (v < 0) break;
            received = received * 16 + v;
        }
    }
    if (computed == received) return 1;
    if (Contains(line, "GET,STATE,STATIC")) return 1;
    log_e("XOR check failed: %02X != %02X", computed, received);
    return 0;
}

void ExecuteCMD_CMD_INFO_DEV(const char* line) {
    if (StartsWith_Aa(line, "#SET"))
        mcFlag_SET_GET = 1;
    else if (StartsWith_Aa(line, "#GET"))
        mcFlag_SET_GET = 0;
    else
        return;
    if (line[4] == ',') ExecuteCMD_DEV_SET_GET(line);
}

void ExecuteCMD_CMD_INFO(const char* text) {
    if (StartsWith_Aa(text, "set")) {
        mcFlag_SET_GET = 1;
        ExecuteCMD_SIC_SET_GET(text);
    } else if (StartsWith_Aa(text, "get")) {
        mcFlag_SET_GET = 0;
        ExecuteCMD_SIC_SET_GET(text);
    } else if (StartsWith_Aa(text, "log") || StartsWith_Aa(text, "unlog")) {
        // logging requests of the channel are not for the module
    } else {
        log_i("Unknown command: %s", text);
    }
}
