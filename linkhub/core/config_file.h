// Life of the configuration record: load from /usrdata/config.ini, ask the
// board for every group it has not reported yet, save after a change.
#pragma once

constexpr const char* kConfigFilePath = "/usrdata/config.ini";

// Sends the start-up request of every group whose InitFlag bit is 0.
void getConfigData();

// Once per main-loop turn: load (first call), repeat requests every eleventh
// turn until every group answered, save the live record once it has
// differed from the file copy on eleven turns.
void ProcessConfigFile(const char* path);

// The record waits to be saved: the turns that ProcessConfigFile counts
// before it saves should come at the loop's busy pace (the main loop then
// sleeps at most kConfigPaceMs), not 200 ms apart. (Requests for groups the
// board has not answered follow the loop's own pace.)
bool config_file_counting();
constexpr int kConfigPaceMs = 50;

// Start-up reset of the command assembler, the receiver data rings and the
// link flags of NET_run_info.
void InitALLBuf();

// For tests: forget the load and the counters, as at process start.
void reset_config_file_state();
