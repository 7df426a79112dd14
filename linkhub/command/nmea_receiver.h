// The board's solution and sky for the web page: GGA, GSA, GSV and GST
// sentences decoded into ReceiverView (state/receiver_view.h).
#pragma once

#include <cstdint>

// One NMEA line as the line assembler handed it over (CR LF included or
// not), at monotonic time now_ms. Other sentences, and these with a bad
// checksum or a missing or malformed field, change nothing.
void Process_Receiver_NMEA(const char* line, uint32_t length, int64_t now_ms);

// Start-up state of the decoder's own bookkeeping (unfinished GSV cycles).
void ResetReceiverDecoding();
