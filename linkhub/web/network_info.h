// Address and traffic counters of the mobile data interface "ccinet0",
// read from the output of "ifconfig" (BusyBox layout: "inet addr:...",
// "RX bytes:... (...)  TX bytes:... (...)").
#pragma once

#include <cstddef>

struct Ccinet0Info {
    char ip[64];
    char rx_bytes[64];
    char tx_bytes[64];
};
static_assert(sizeof(Ccinet0Info) == 192, "three 64-byte texts");

// Fills out from "ifconfig"; 0 when the address and both counters were
// found in the interface's block, -1 otherwise (out then holds what was
// found).
int parse_ccinet0_info(Ccinet0Info* out);

// Finds key in line; -1 when absent. Otherwise skips the blanks and colons
// after it and copies the value up to a NUL, blank, tab, line feed or '('
// (at most size-1 characters, out always terminated); returns 0.
int extract_value(const char* line, const char* key, char* out, size_t size);
