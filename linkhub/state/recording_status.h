// How the recording of the board's raw data to the SD card is going, for
// the web page: the current file, its size and growth, the card's free
// space and the last loss or failure the writer reported.
//
// Writer: the command layer's storage writer (emmc_storage.cpp) on the main
// loop. Reader: the web status route on the main loop. Plain fields.
#pragma once

#include <cstddef>
#include <cstdint>

// Growth is taken over this many seconds (the board may hand over its raw
// data in bursts a few seconds apart).
constexpr size_t kRecordingGrowthWindowSec = 10;
// Recording counts as on while raw data came from the board this recently.
constexpr int64_t kRecordingIdleMs = 5000;

struct RecordingStatus_t {
    int64_t data_ms;   // raw data last came from the board (monotonic ms, 0: never)
    int64_t write_ms;  // last successful write
    char file[256];    // path of the file written last (as long as the writer's path buffer)
    uint64_t file_size;
    uint64_t written_total;  // bytes written since start-up
    // written_total at the start of each of the last seconds: second
    // growth_sec[i] began with growth_total[i] (ring, newest at growth_newest)
    int64_t growth_sec[kRecordingGrowthWindowSec + 1];
    uint64_t growth_total[kRecordingGrowthWindowSec + 1];
    size_t growth_newest;
    bool free_known;
    uint64_t free_bytes;  // card space left, as the writer last saw it
    int64_t free_ms;
    bool losing;     // raw data is being lost right now (ring overrun)
    char loss[160];  // the writer's last message about lost data ("": none yet)
    int64_t loss_ms;
    char error[160];  // why the last write failed ("": it did not)
    int64_t error_ms;
};

extern RecordingStatus_t RecordingStatus;

// Bytes written per second over the last kRecordingGrowthWindowSec seconds
// (fewer while recording has run less long).
double recording_growth_per_sec(int64_t now_ms);
// The writer wrote `bytes` at now_ms.
void recording_count_written(uint64_t bytes, int64_t now_ms);
