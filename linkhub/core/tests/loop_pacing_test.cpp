#include <gtest/gtest.h>

#include <cstdint>

#include "core/loop_pacing.h"

namespace {

struct Step {
    uint32_t board_pos;
    uint64_t now_ms;
    int wait_ms;
    bool armed;
};

void run(LoopPacing& p, const Step* steps, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Step& s = steps[i];
        LoopWait w = p.next(s.board_pos, s.now_ms);
        EXPECT_EQ(w.ms, s.wait_ms) << "step " << i << ": " << s.board_pos << " at " << s.now_ms;
        EXPECT_EQ(w.armed, s.armed) << "step " << i << ": " << s.board_pos << " at " << s.now_ms;
    }
}

}  // namespace

// Woken by app: sleep armed while nothing or a sparse stream comes; look
// every kBatchMs, unarmed, while a dense stream runs and for kDenseHoldMs
// after its last arrival.
TEST(LoopPacing, SleepsUntilWokenAndPacesADenseStream) {
    LoopPacing p(true);
    const Step steps[] = {
        {0, 10000, 200, true},      // first turn: sleep until the board speaks
        {0, 10150, 200, true},      // a timer woke the loop: still nothing
        {900, 10160, 200, true},    // a burst (taken and pushed in that poll)
        {1800, 10180, 200, true},   // the next burst 20 ms later: not dense
        {1850, 10181, 200, true},   // the rest of it 1 ms later: one close pair is no stream
        {1900, 10185, 5, false},    // a third arrival within 8 ms: a dense stream
        {1900, 10190, 5, false},    // nothing new: keep the pace
        {1960, 10191, 5, false},    // 6 ms apart: the stream goes on
        {1960, 10210, 5, false},    // 19 ms without bytes
        {1960, 10211, 200, true},   // 20 ms: sleep until woken
        {2000, 10212, 200, true},   // 21 ms after the last: sparse again
        {20447, 10216, 200, true},  // 4 ms later: one close pair ...
        {3, 10217, 5, false},       // ... and a third, wrapped round: still a move
    };
    run(p, steps, sizeof steps / sizeof steps[0]);
}

// Without the wake socket: look every 5 ms for a second after the board
// spoke, else every 200 ms; never armed.
TEST(LoopPacing, WithoutWakeUpsLooksEveryFewMillisecondsForASecondAfterData) {
    LoopPacing p(false);
    const Step steps[] = {
        {0, 10000, 5, false},                                // first turn: nothing known yet, look again soon
        {0, 10999, 5, false},       {0, 11000, 200, false},  // silent for a second: idle pace
        {0, 15000, 200, false},     {120, 15010, 5, false},  // the board speaks
        {120, 15500, 5, false},     {20447, 15600, 5, false}, {20447, 16599, 5, false},
        {20447, 16600, 200, false}, {3, 16605, 5, false},  // wrapped round: still a move
    };
    run(p, steps, sizeof steps / sizeof steps[0]);
}
