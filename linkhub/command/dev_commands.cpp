// Keyword dispatch of configuration replies and the single-value keywords.
#include "dev_commands.h"

#include <cstring>

#include "line_fields.h"
#include "log/elog.h"
#include "state/config_records.h"
#include "text_compare.h"

namespace {

struct DevKeyword {
    const char* keyword;
    void (*handler)(const char* line);
};

// Compared in this order over each keyword's own length: the first match
// wins, so NETWORK.CONNECTTYPE must come before NETWORK.
const DevKeyword kDevKeywords[] = {
    {"SERIAL", ExecuteCMD_DEV_SERIAL},
    {"PID", ExecuteCMD_DEV_PID},
    {"VERSION", ExecuteCMD_DEV_VERSION},
    {"MODE", ExecuteCMD_DEV_MODE},
    {"DATALINK", ExecuteCMD_DEV_DATALINK},
    {"SOCKET", ExecuteCMD_DEV_SOCKET},
    {"NETWORK.CONNECTTYPE", ExecuteCMD_DEV_NETWORK_CONNECTTYPE},
    {"NETWORK", ExecuteCMD_DEV_NETWORK},
    {"NTRIPCASTER", ExecuteCMD_DEV_NTRIPCASTER},
    {"NTRIPCLIENT", ExecuteCMD_DEV_NTRIPCLIENT},
    {"NTRIPSERVER", ExecuteCMD_DEV_NTRIPSERVER},
    {"CAMERA", ExecuteCMD_DEV_CAMERA},
    {"DIFFERENTIALSOURCE", ExecuteCMD_DEV_DIFFERENTIALSOURCE},
    {"VIDEO", ExecuteCMD_DEV_VIDEO},
    {"POWEROFF", ExecuteCMD_DEV_POWEROFF},
    {"WLAN0", ExecuteCMD_DEV_WLAN0},
    {"WLAN1", ExecuteCMD_DEV_WLAN1},
    {"COUNTRYCODE", ExecuteCMD_DEV_COUNTRYCODE},
    {"ADMINPASSWORD", ExecuteCMD_DEV_ADMINPASSWORD},
};

struct ValueCode {
    const char* value;
    uint8_t code;
};

// Code of the first value that the text at v starts with, or -1.
template <size_t N>
int match_value(const char* v, const ValueCode (&table)[N]) {
    for (const ValueCode& e : table)
        if (StartsWith_Aa(v, e.value)) return e.code;
    return -1;
}

// The value after the separator at sep: its code is stored in field and
// flag is set in InitFlag. Returns the code, -1 for an unknown value, -2
// for a wrong separator (nothing changed).
template <size_t N>
int set_choice(const char* line, size_t sep, const ValueCode (&table)[N], uint8_t& field, uint32_t flag) {
    if (CharAt(line, sep) != ',') return -2;
    int code = match_value(line + sep + 1, table);
    if (code < 0) return -1;
    field = static_cast<uint8_t>(code);
    SysInfoConfig_current.InitFlag |= flag;
    return code;
}

inline bool ends_value(char c) { return c == '\0' || c == '\r' || c == '\n' || c == '*'; }

}  // namespace

void ExecuteCMD_DEV_SET_GET(const char* line) {
    if (CharAt(line, 4) != ',') return;
    const char* kw = line + 5;
    for (const DevKeyword& k : kDevKeywords) {
        if (StartsWith_Aa(kw, k.keyword)) {
            k.handler(line);
            return;
        }
    }
}

// Copies the value at p into a record text field of N bytes, up to the
// first byte for which ends(p + i) holds; sets flag. Returns the field.
template <size_t N>
const char* set_text_value(const char* p, char (&field)[N], uint32_t flag, bool (*ends)(const char*)) {
    char text[N] = {};
    for (size_t n = 0; n < N - 1 && !ends(p + n); ++n) text[n] = p[n];
    CopyField(field, N, text);
    SysInfoConfig_current.InitFlag |= flag;
    return field;
}

void ExecuteCMD_DEV_SERIAL(const char* line) {
    if (CharAt(line, 11) != ',') {
        log_e("Parser:SERIAL Error:%s\r\n", line);
        return;
    }
    const char* v =
        set_text_value(line + 12, SysInfoConfig_current.SERIAL, 0x08, [](const char* p) { return ends_value(*p); });
    log_i("Parser:SERIAL:%s\r\n", v);
}

void ExecuteCMD_DEV_PID(const char* line) {
    if (CharAt(line, 8) != ',') {
        log_e("Parser:PID Error:%s\r\n", line);
        return;
    }
    // at most 32 characters, never past the line's end or into its checksum
    const char* v = set_text_value(line + 9, SysInfoConfig_current.PID, 0x20, [](const char* p) {
        return *p == '\0' || *p == '\r' || *p == '\n' || IsChecksumStar(p);
    });
    log_i("Parser:PID:%s\r\n", v);
}

void ExecuteCMD_DEV_VERSION(const char* line) {
    if (CharAt(line, 12) != ',') {
        log_e("Parser:APP_VER Error:%s\r\n", line);
        return;
    }
    // first field skipped; the second one is the version text
    const char* p = line + 13;
    size_t i = 0;
    const size_t kScan = 64;
    while (i < kScan && p[i] && p[i] != ',' && !ends_value(p[i])) ++i;
    if (i >= kScan || p[i] != ',') return;
    ++i;
    char text[sizeof SysInfoConfig_current.APP_VER] = {};
    size_t n = 0;
    while (i < kScan && n < sizeof text - 1 && p[i] != ',' && !ends_value(p[i])) text[n++] = p[i++];
    std::memcpy(SysInfoConfig_current.APP_VER, text, sizeof text);
    log_i("Parser:APP_VER:%s\r\n", SysInfoConfig_current.APP_VER);
}

void ExecuteCMD_DEV_MODE(const char* line) {
    static const ValueCode kModes[] = {{"ROVER", 1}, {"BASE", 2}, {"STATI", 4}};
    int code = set_choice(line, 9, kModes, SysInfoConfig_current.WorkMode, 0x01);
    if (code == -1) log_e("Parser:WorkMode Error:%s\r\n", line);
    if (code >= 0) log_i("Parser:WorkMode:%d\r\n", code);
}

void ExecuteCMD_DEV_DATALINK(const char* line) {
    static const ValueCode kLinks[] = {{"BLUETOOTH", 64}, {"RADIO", 8}, {"NETWORK", 16}, {"EXTEND", 32}};
    int code = set_choice(line, 13, kLinks, SysInfoConfig_current.DataLink, 0x02);
    if (code == -1) log_e("Parser:DATALINK Error:%s\r\n", line);
    if (code >= 0) log_i("Parser:DATALINK:%d\r\n", code);
}

void ExecuteCMD_DEV_NETWORK_CONNECTTYPE(const char* line) {
    static const ValueCode kTypes[] = {{"RADIDU", 2}, {"CLOUD", 1}, {"LOCAL", 0}};
    int code = set_choice(line, 24, kTypes, SysInfoConfig_current.ConnectType, 0x40);
    if (code == -2) log_i("oUnknown command: %s", line);
    if (code == -1) log_i("iUnknown command: %s", line);
}

void ExecuteCMD_DEV_DIFFERENTIALSOURCE(const char* line) {
    char sep = CharAt(line, 23);
    if (sep != ',' && sep != '\r' && sep != '\n') {
        log_i("unkonwn command:%s", line);
        return;
    }
    char text[sizeof SysInfoConfig_current.DifferentialSource] = {};
    if (sep == ',') {
        const char* p = line + 24;
        size_t n = 0;
        for (; p[n] != ',' && !ends_value(p[n]); ++n) {
            unsigned char c = static_cast<unsigned char>(p[n]);
            // a longer or unprintable name is refused rather than cut
            if (n >= sizeof text - 1 || c < '!' || c > '~') {
                log_e("Parser:DIFFERENTIALSOURCE refused:%s", line);
                return;
            }
            text[n] = p[n];
        }
    }
    std::memcpy(SysInfoConfig_current.DifferentialSource, text, sizeof text);
    log_i("Parser:DIFFERENTIALSOURCE:%s", text);
}
