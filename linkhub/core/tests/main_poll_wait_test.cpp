#include <gtest/gtest.h>

#include <cstdint>

#include "core/startup.h"

// The main loop's poll wait: short while the board streams, so the small
// rings are read before they fill and a board byte leaves within
// milliseconds; the long wait once the board has been silent for a second.
TEST(MainPollWait, ShortWhileTheBoardStreamsLongOnceSilentForASecond) {
    struct Step {
        uint32_t board_pos;
        uint64_t now_ms;
        int wait_ms;
    } steps[] = {
        {0, 10000, 5},                         // first turn: nothing known yet, look again soon
        {0, 10999, 5},                         // silent for 999 ms
        {0, 11000, 200},                       // silent for a second: idle pace
        {0, 15000, 200},     {120, 15010, 5},  // the board speaks
        {120, 15500, 5},     {20447, 15600, 5}, {20447, 16599, 5},
        {20447, 16600, 200}, {3, 16605, 5},  // wrapped round: still a move
    };
    for (const Step& s : steps) {
        EXPECT_EQ(main_poll_wait_ms(s.board_pos, s.now_ms), s.wait_ms) << s.board_pos << " at " << s.now_ms;
    }
}
