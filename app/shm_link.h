// Creation and attachment of the two segments shared with linkhub.
#pragma once

#include "shm_ring.h"

namespace app {

struct Segments {
    shm::RecvSegment* recv = nullptr;  // board -> linkhub
    shm::SendSegment* send = nullptr;  // linkhub -> board (USARTINFO_SEND)
};

// Creates (or finds) and attaches both segments, retrying each step with
// growing pauses; a step that keeps failing ends the process with status 1.
// Then resets app's own positions: receive write_pos and its word at
// offset 8, send read_pos. Segments are never removed.
Segments create_and_attach_segments();

}  // namespace app
