// Heartbeat thread: refreshes the module information (LTEInfo) from the
// modem and reports SD card, signal and NTRIP state to the board with a
// "HEART" line every cycle.
#pragma once

#include <cstddef>

// Pause between two cycles; a cycle itself takes one df and seven modem
// tool runs, so lines come a little more than 9 s apart.
constexpr unsigned kHeartbeatPauseMs = 9000;

// What parseATRespValue extracts, one kind per AT command.
enum AtRespKind {
    AT_KIND_CGSN = 0,    // IMEI: the first value line
    AT_KIND_CICCID = 1,  // after "+ICCID: "
    AT_KIND_CIMI = 2,    // IMSI: the first value line
    AT_KIND_CREG = 3,    // after "+CREG: "
    AT_KIND_CSQ = 4,     // after "+CSQ: "
    AT_KIND_CPIN = 5,    // "READY", "Not inserted" or the first value line
    AT_KIND_CGMM = 6,    // model: the first value line
};

// Runs "serial_atcmd <command>" and puts at most size - 1 bytes of its
// output into buffer, NUL-terminated (empty first, so a failed run leaves
// ""). Returns the tool's exit status, -1 for a missing buffer, size or
// command (or a command line over 128 bytes), -2 when it cannot be run.
int at_response_callback(char* buffer, size_t size, const char* command);

// Extracts one value of `kind` from the modem answer in response (at most
// response_size bytes are looked at, a NUL ends it earlier) into output,
// cut to output_size - 1 characters and NUL-terminated. Returns 1 when a
// value was written; 0 leaves output unchanged (expected text missing, no
// line end after it, an error result in place of an identity value, or a
// missing argument).
int parseATRespValue(int kind, char* output, size_t output_size, const char* response, size_t response_size);

// One AT command each; the value is written only when the modem answered
// with it (exit status 0 and the expected text), else output keeps what it
// held.
void at_getModel(char* output, size_t size);
void at_getIMEI(char* output, size_t size);
void at_getICCID(char* output, size_t size);
void at_getCIMI(char* output, size_t size);
void at_getCPIN(char* output, size_t size);
// Received signal strength (first number of "+CSQ: n,m"), 0 without one.
void at_getCSQ(int* value);
// Registration status (the number after the first comma of "+CREG: "),
// -1 without a comma.
void at_getCREG(int* value);

// Refreshes every text of LTEInfo from the modem (the alarm mask is only
// read) and rebuilds the error text from the alarm bits.
void get_module_info();

// The error text for a link alarm mask: one phrase per set bit, bit 0 first.
void link_alarm_text(unsigned mask, char* out, size_t size);

// HEART code of an NTRIP client state: 0 -> 1, 1..3 -> 6, 4 -> 7, else 0.
int heartbeat_ntrip_code(int client_state);

// One heartbeat cycle without its pause. Returns 1 when a HEART line was
// handed to send_usart_data, 0 when the camera stream runs (nothing is
// asked of df or the modem then).
int heartbeat_cycle();

// Runs `cycles` cycles, each followed by the pause (the thread runs them
// forever).
void heartbeat_cycles(unsigned long cycles);

// Thread body for pthread_create; never returns.
void* heartbeat_thread(void* arg);
