// How long the main loop's poll may wait, from what the board did.
//
// Board bytes reach the links and the command layer only when the loop
// turns, so the loop must turn soon after app has published them; the
// smallest ring a link reads (the 512-byte INS ring) holds 11 ms of a full
// 460800-baud stream. Looking every few milliseconds costs a wake-up each
// time, also when nothing came. Instead the loop sleeps until app wakes it
// (board_wake.h) or a timer is due (200 ms at most), and:
//
// - the bytes a turn takes leave in the same poll (the loop takes them
//   between the network handlers and the links' pushes), so after any turn
//   the loop may sleep; bytes that came meanwhile keep it from sleeping
//   (board_wake::arm looks again);
// - while bytes come in a dense stream (three arrivals, each less than
//   kDenseGapMs after the one before) it looks every kBatchMs without being
//   woken, as long as bytes came within the last kDenseHoldMs: a stream
//   that app publishes in small pieces (a real UART, a few dozen bytes per
//   interrupt) costs one turn per kBatchMs instead of one per piece, and a
//   board byte waits at most kBatchMs, as before wake-ups existed;
// - without app's wake-ups (the wake socket could not be opened) it falls
//   back to looking every kBusyPollMs for a second after the board spoke.
#pragma once

#include <cstdint>

struct LoopWait {
    int ms;      // longest wait of this turn's poll
    bool armed;  // sleep until the board's wake-up (arm the wake word first)
};

class LoopPacing {
public:
    static constexpr int kIdleMs = 200;            // the longest sleep of the loop
    static constexpr int kBatchMs = 5;             // the pace in a dense stream
    static constexpr uint64_t kDenseGapMs = 8;     // arrivals closer than this are dense ...
    static constexpr uint64_t kDenseHoldMs = 20;   // ... until none came for this long
    static constexpr int kBusyPollMs = 5;          // fallback without wake-ups ...
    static constexpr uint64_t kBusyHoldMs = 1000;  // ... for this long after the board spoke

    // In a dense stream the arrivals a turn sees are one pace apart, plus
    // the turn's own time: a pace near kDenseGapMs would end dense mode on
    // every other turn and fall back to one wake-up per piece.
    static_assert(kBatchMs + 2 < static_cast<int>(kDenseGapMs), "the dense pace must stay below the dense gap");
    static_assert(kDenseHoldMs >= 2 * static_cast<uint64_t>(kBatchMs), "dense mode must outlast a late turn");

    explicit LoopPacing(bool woken_by_board) : woken_(woken_by_board) {}

    // board_pos: the receive segment's write_pos this turn took up to.
    LoopWait next(uint32_t board_pos, uint64_t now_ms);

private:
    bool woken_;
    bool seen_ = false;
    uint32_t last_pos_ = 0;
    uint64_t last_data_ms_ = 0;
    uint64_t gap_ms_ = UINT64_MAX;       // between the last two arrivals
    uint64_t prev_gap_ms_ = UINT64_MAX;  // between the two before
};
