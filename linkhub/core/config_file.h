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

// Start-up reset of the command assembler, the receiver data rings and the
// link flags of NET_run_info.
void InitALLBuf();

// For tests: forget the load and the counters, as at process start.
void reset_config_file_state();
