// Heartbeat thread and module information (see heartbeat.h).
//
// Everything the modem and df print is outside input: answers are read into
// fixed buffers by length, values are only taken when their line end is
// there, and numbers saturate instead of overflowing.
#include "links/heartbeat.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "links/ntrip_login.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "state/config_records.h"
#include "state/link_alarm.h"
#include "state/link_counters.h"
#include "state/lte_info.h"
#include "state/net_run_info.h"
#include "sys_helpers.h"

namespace {

constexpr size_t kAtCommandLineMax = 128;  // "serial_atcmd <command>" and its NUL
constexpr size_t kAtAnswerSize = 128;      // one modem answer
constexpr size_t kAtNumberSize = 32;       // the text after "+CSQ: " / "+CREG: "
constexpr size_t kDiskTextSize = 12;       // df size texts
constexpr size_t kDfLineMax = 127;         // df is read 128 bytes at a time
constexpr const char* kCardDevice = "/dev/mmcblk0p1";

constexpr const char* kAlarmPhrases[] = {
    "TCPIP 1 error ", "TCPIP 2 error ",      "TCPIP 3 error ",      "TCPIP 4 error ",
    "TCPIP 5 error ", "Ntrip Client error ", "Ntrip Caster error ",
};

// Copies text (length n) into out, cut to size - 1, NUL-terminated.
void put_text(char* out, size_t size, const char* text, size_t n) {
    if (n > size - 1) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Position of needle in hay[0, n), or npos; never reads past n.
size_t find(const char* hay, size_t n, const char* needle, size_t from = 0) {
    size_t m = std::strlen(needle);
    for (size_t i = from; i + m <= n; ++i)
        if (std::memcmp(hay + i, needle, m) == 0) return i;
    return std::string::npos;
}

// The text from `from` up to the next "\r\n" (required).
bool text_to_line_end(const char* r, size_t n, size_t from, size_t* len) {
    size_t end = find(r, n, "\r\n", from);
    if (end == std::string::npos) return false;
    *len = end - from;
    return true;
}

// A final result code where a value line belongs: the modem had nothing to
// say ("OK") or refused; neither is an identity value (IMEI, IMSI, model).
// The SIM state keeps an error text: it tells why the SIM is not ready.
bool is_ok(const char* v, size_t len) { return len == 2 && std::memcmp(v, "OK", 2) == 0; }
bool is_error_result(const char* v, size_t len) {
    return (len == 5 && std::memcmp(v, "ERROR", 5) == 0) || (len >= 11 && std::memcmp(v, "+CME ERROR:", 11) == 0) ||
           (len >= 11 && std::memcmp(v, "+CMS ERROR:", 11) == 0);
}

// "+CME ERROR: 10" (SIM not inserted), not 100 or 107.
bool has_sim_missing(const char* r, size_t n) {
    static const char kCode[] = "+CME ERROR: 10";
    for (size_t at = find(r, n, kCode); at != std::string::npos; at = find(r, n, kCode, at + 1)) {
        size_t next = at + sizeof kCode - 1;
        if (next >= n || r[next] < '0' || r[next] > '9') return true;
    }
    return false;
}

// Optional sign and decimal digits at *p, saturated to int; false without a
// digit.
bool parse_int(const char*& p, int* out) {
    bool neg = false;
    if (*p == '-' || *p == '+') neg = (*p++ == '-');
    if (*p < '0' || *p > '9') return false;
    // 64 bits whatever the target: on the module `long` is 32 bits, and
    // INT_MAX * 10 would overflow it.
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    if (v > INT_MAX) v = INT_MAX;
    *out = neg ? static_cast<int>(-v) : static_cast<int>(v);
    return true;
}

// Runs command and extracts kind into output; false when the tool failed
// or the answer had no such value.
bool at_query(const char* command, int kind, char* output, size_t size) {
    char answer[kAtAnswerSize] = {};
    if (at_response_callback(answer, sizeof answer, command) != 0) return false;
    return parseATRespValue(kind, output, size, answer, sizeof answer) == 1;
}

// Skips blanks, then copies one field (ended by a blank, CR or LF) cut to
// size - 1 characters; the rest of an overlong field is passed over.
const char* take_field(const char* p, char* out, size_t size) {
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n') ++n;
    put_text(out, size, p, n);
    return p + n;
}

// The card's total and used size texts from df's output; both stay empty
// without a card line.
void read_card_sizes(char* total, char* used) {
    total[0] = used[0] = '\0';
    int status = 0;
    std::string out = sys::read_command("df", 65536, &status);
    if (status == -1) {
        log_e("execute df command failed");
        return;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, std::min(end - pos, kDfLineMax));
        pos = end + 1;
        size_t at = line.find(kCardDevice);
        if (at == std::string::npos) continue;
        const char* p = line.c_str() + at + std::strlen(kCardDevice);
        if (*p != ' ' && *p != '\t') continue;  // another device, e.g. mmcblk0p10
        p = take_field(p, total, kDiskTextSize);
        take_field(p, used, kDiskTextSize);
        return;
    }
}

}  // namespace

int at_response_callback(char* buffer, size_t size, const char* command) {
    if (!buffer || size == 0 || !command) return -1;
    buffer[0] = '\0';
    std::string line = "serial_atcmd " + sys::shell_quote(command);
    if (line.size() >= kAtCommandLineMax) return -1;
    int status = 0;
    std::string out = sys::read_command(line, size - 1, &status);
    put_text(buffer, size, out.data(), out.size());
    return status == -1 ? -2 : status;
}

int parseATRespValue(int kind, char* output, size_t output_size, const char* response, size_t response_size) {
    if (!output || output_size == 0 || !response) return 0;
    size_t n = strnlen(response, response_size);
    const char* prefix = nullptr;
    switch (kind) {
        case AT_KIND_CICCID: prefix = "+ICCID: "; break;
        case AT_KIND_CREG: prefix = "+CREG: "; break;
        case AT_KIND_CSQ: prefix = "+CSQ: "; break;
        case AT_KIND_CPIN:
            if (find(response, n, "READY") != std::string::npos) {
                put_text(output, output_size, "READY", 5);
                return 1;
            }
            if (has_sim_missing(response, n)) {
                put_text(output, output_size, "Not inserted", 12);
                return 1;
            }
            break;
        case AT_KIND_CGSN:
        case AT_KIND_CIMI:
        case AT_KIND_CGMM: break;
        default: return 0;
    }
    size_t from = 0, len = 0;
    if (prefix) {
        size_t at = find(response, n, prefix);
        if (at == std::string::npos) return 0;
        from = at + std::strlen(prefix);
        if (!text_to_line_end(response, n, from, &len)) return 0;
    } else {
        // The first value line: after the first line end (the echo, or the
        // empty line a modem puts before its answer), blank lines passed over.
        size_t first = find(response, n, "\r\n");
        if (first == std::string::npos) return 0;
        from = first + 2;
        while (text_to_line_end(response, n, from, &len) && len == 0) from += 2;
        if (!text_to_line_end(response, n, from, &len) || len == 0) return 0;
        if (is_ok(response + from, len)) return 0;
        if (kind != AT_KIND_CPIN && is_error_result(response + from, len)) return 0;
    }
    put_text(output, output_size, response + from, len);
    return 1;
}

void at_getModel(char* output, size_t size) { at_query("AT+CGMM", AT_KIND_CGMM, output, size); }
void at_getIMEI(char* output, size_t size) { at_query("AT+CGSN", AT_KIND_CGSN, output, size); }
void at_getICCID(char* output, size_t size) { at_query("AT+CICCID", AT_KIND_CICCID, output, size); }
void at_getCIMI(char* output, size_t size) { at_query("AT+CIMI", AT_KIND_CIMI, output, size); }
void at_getCPIN(char* output, size_t size) { at_query("AT+CPIN?", AT_KIND_CPIN, output, size); }

void at_getCSQ(int* value) {
    if (!value) return;
    *value = 0;
    char text[kAtNumberSize] = {};
    if (!at_query("AT+CSQ", AT_KIND_CSQ, text, sizeof text)) return;
    const char* p = text;
    int rssi = 0, ber = 0;
    if (!parse_int(p, &rssi) || *p++ != ',' || !parse_int(p, &ber)) return;
    *value = rssi;
}

void at_getCREG(int* value) {
    if (!value) return;
    *value = -1;
    char text[kAtNumberSize] = {};
    if (!at_query("AT+CREG?", AT_KIND_CREG, text, sizeof text)) return;
    const char* comma = std::strchr(text, ',');
    if (!comma) return;
    const char* p = comma + 1;
    int stat = 0;
    parse_int(p, &stat);  // no digits: 0, as a plain decimal read gives
    *value = stat;
}

void link_alarm_text(unsigned mask, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    size_t len = 0;
    for (unsigned bit = 0; bit < sizeof kAlarmPhrases / sizeof kAlarmPhrases[0]; ++bit) {
        if (!(mask & (1u << bit))) continue;
        put_text(out + len, size - len, kAlarmPhrases[bit], std::strlen(kAlarmPhrases[bit]));
        len += std::strlen(out + len);
        if (bit == kAlarmBitNtripClient) {
            // Why the client is down, when the caster said so (or timed out).
            const auto why = static_cast<ntrip::LoginReason>(NET_run_info.login_reason.load());
            if (ntrip::tells_why_down(why)) {
                char reason[48];
                std::snprintf(reason, sizeof reason, "(%s) ", ntrip::login_reason_text(why));
                put_text(out + len, size - len, reason, std::strlen(reason));
                len += std::strlen(out + len);
            }
        }
    }
}

void get_module_info() {
    const LTEInfoTexts before = LTEInfo.texts();
    LTEInfoTexts t = before;
    at_getModel(t.model, sizeof t.model);
    at_getCIMI(t.IMSI, sizeof t.IMSI);
    at_getCPIN(t.SIM, sizeof t.SIM);
    int reg = -1;
    at_getCREG(&reg);
    std::snprintf(t.registration, sizeof t.registration, "%d", reg);
    int csq = 0;
    at_getCSQ(&csq);
    std::snprintf(t.signal, sizeof t.signal, "%d", csq);
    at_getICCID(t.ICCID, sizeof t.ICCID);
    at_getIMEI(t.IMEI, sizeof t.IMEI);
    link_alarm_text(LTEInfo.link_alarm_mask.load(), t.error_text, sizeof t.error_text);
    LTEInfo.publish(t);
    // The identity, SIM and registration rarely change: a line when they do
    // (a SIM pulled, a lost registration) without repeating it every cycle.
    if (std::strcmp(before.model, t.model) || std::strcmp(before.IMSI, t.IMSI) || std::strcmp(before.SIM, t.SIM) ||
        std::strcmp(before.registration, t.registration) || std::strcmp(before.ICCID, t.ICCID) ||
        std::strcmp(before.IMEI, t.IMEI))
        log_i("module: MODEL %s IMSI %s SIM %s REG %s ICCID %s IMEI %s", t.model, t.IMSI, t.SIM, t.registration,
              t.ICCID, t.IMEI);
    // The same for the link errors: a line when a link fails or recovers.
    if (std::strcmp(before.error_text, t.error_text)) log_i("module: ERROR %s", t.error_text);
}

int heartbeat_ntrip_code(int client_state) {
    switch (client_state) {
        case 0: return 1;
        case 1:
        case 2:
        case 3: return 6;
        case 4: return 7;
        default: return 0;
    }
}

int heartbeat_cycle() {
    // The camera stream program owns the board's attention while it runs.
    if (__atomic_load_n(&SysInfoConfig_current.VisionStreamOn, __ATOMIC_RELAXED) != 0) return 0;
    char total[kDiskTextSize], used[kDiskTextSize];
    read_card_sizes(total, used);
    CardSpaceTexts card{};
    std::snprintf(card.total, sizeof card.total, "%s", total);
    std::snprintf(card.used, sizeof card.used, "%s", used);
    CardSpace.publish(card);
    get_module_info();
    LTEInfoTexts t = LTEInfo.texts();
    char line[96];
    int n = std::snprintf(line, sizeof line, "HEART,%d,%s|%s,%s,%d\r\n", total[0] ? 0 : 99, used, total, t.signal,
                          heartbeat_ntrip_code(NET_run_info.client_state.load()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return 0;  // cannot happen: texts are bounded
    log_i("%s", line);
    send_usart_data(line, n);
    return 1;
}

void heartbeat_cycles(unsigned long cycles) {
    for (unsigned long i = 0; i < cycles; ++i) {
        // A cycle that fails (no memory for a command's output) is lost;
        // the thread, and the process with it, goes on.
        try {
            heartbeat_cycle();
        } catch (const std::exception& e) {
            log_e("heartbeat cycle failed: %s", e.what());
        }
        sys::sleep_ms(kHeartbeatPauseMs);
    }
}

void* heartbeat_thread(void*) {
    for (;;) heartbeat_cycles(ULONG_MAX);
}
