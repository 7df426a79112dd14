// Turns a caster's sourcetable into one mountpoint list sentence for the
// board and the web API:
//   "@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,<mp>:<format>|...*XX\r\n"
// The result text is NET_run_info.mount_result; NET_run_info.mount_detect_state
// becomes 3 when a list is complete, 0 when the list was empty.
#pragma once

#include <cstdint>

constexpr char kSourcetablePrefix[] = "@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,";

// Feeds one byte of the caster's answer (status line, headers and table
// alike); a 0 byte is ignored. State is kept across calls and connections.
void SOURCETABLE_DECODE(uint8_t byte);

// A new list request: whatever an earlier answer left half collected is
// dropped, so the next list starts from an empty result (the web API may
// have cleared the result text meanwhile).
void sourcetable_begin();

// Lists ended so far (complete or empty): a reader that noted the count
// when it asked sees the answer end when the count moves.
uint32_t sourcetable_ends();

// Tests: the decoder back to its start-up state.
void sourcetable_reset_for_tests();
