#include "core/loop_pacing.h"

LoopWait LoopPacing::next(uint32_t board_pos, uint64_t now_ms) {
    const bool moved = seen_ && board_pos != last_pos_;
    if (!seen_ || moved) {
        prev_gap_ms_ = gap_ms_;
        gap_ms_ = seen_ ? now_ms - last_data_ms_ : UINT64_MAX;
        seen_ = true;
        last_pos_ = board_pos;
        last_data_ms_ = now_ms;
    }
    if (!woken_) return {now_ms - last_data_ms_ < kBusyHoldMs ? kBusyPollMs : kIdleMs, false};
    if (gap_ms_ < kDenseGapMs && prev_gap_ms_ < kDenseGapMs && now_ms - last_data_ms_ < kDenseHoldMs)
        return {kBatchMs, false};
    return {kIdleMs, true};
}
