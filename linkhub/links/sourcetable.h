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

// Tests: the decoder back to its start-up state.
void sourcetable_reset_for_tests();
