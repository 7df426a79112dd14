// The records of the receiver's solution and of the recording (the web
// page's first lines), and the recording's growth over its window.
#include "state/receiver_view.h"
#include "state/recording_status.h"

ReceiverView_t ReceiverView;
RecordingStatus_t RecordingStatus;

const char* gnss_system_name(GnssSystem s) {
    static const char* const kNames[kGnssSystemCount] = {"GPS", "GLONASS", "Galileo", "BeiDou", "QZSS", "NavIC"};
    const size_t i = static_cast<size_t>(s);
    return i < kGnssSystemCount ? kNames[i] : "";
}

namespace {

constexpr size_t kGrowthSlots = kRecordingGrowthWindowSec + 1;

// written_total when second `sec` began: the first kept second at or after
// it began with its total; with none, nothing was written since.
uint64_t total_when_second_began(const RecordingStatus_t& r, int64_t sec) {
    for (size_t age = kGrowthSlots; age-- > 0;) {
        const size_t i = (r.growth_newest + kGrowthSlots - age) % kGrowthSlots;
        if (r.growth_sec[i] != 0 && r.growth_sec[i] >= sec) return r.growth_total[i];
    }
    return r.written_total;
}

int64_t oldest_kept_second(const RecordingStatus_t& r) {
    for (size_t age = kGrowthSlots; age-- > 0;) {
        const size_t i = (r.growth_newest + kGrowthSlots - age) % kGrowthSlots;
        if (r.growth_sec[i] != 0) return r.growth_sec[i];
    }
    return 0;
}

}  // namespace

void recording_count_written(uint64_t bytes, int64_t now_ms) {
    RecordingStatus_t& r = RecordingStatus;
    // second numbers start at 1, so 0 marks an empty slot
    const int64_t sec = now_ms / 1000 + 1;
    if (r.growth_sec[r.growth_newest] != sec) {
        r.growth_newest = (r.growth_newest + 1) % kGrowthSlots;
        r.growth_sec[r.growth_newest] = sec;
        r.growth_total[r.growth_newest] = r.written_total;
    }
    r.written_total += bytes;
    r.write_ms = now_ms;
}

double recording_growth_per_sec(int64_t now_ms) {
    const RecordingStatus_t& r = RecordingStatus;
    const int64_t sec = now_ms / 1000 + 1;
    const int64_t oldest = oldest_kept_second(r);
    if (oldest == 0) return 0.0;
    // complete seconds only: from the window's start (or the first write)
    // up to the start of the current second
    int64_t from = sec - static_cast<int64_t>(kRecordingGrowthWindowSec);
    if (oldest > from) from = oldest;
    if (sec <= from) return 0.0;
    const uint64_t bytes = total_when_second_began(r, sec) - total_when_second_began(r, from);
    return static_cast<double>(bytes) / static_cast<double>(sec - from);
}
