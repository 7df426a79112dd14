// linkhub's start-up sequence and main loop.
#pragma once

#include <pthread.h>

#include <cstdint>

struct mg_mgr;

// Defined with the shared records (state/version.h).
extern const char* const cVersion;

// Handles of the worker threads started at start-up (valid once started).
extern pthread_t thread_Heartbeat;
extern pthread_t thread_Camera;
extern pthread_t thread_EMMCCheck;

// Attaches app's two shared segments (USARTINFO, USARTINFO_SEND). On a
// missing or unattachable segment reports the step ("shmget", "shmat",
// "shmget_send", "shmat_send") and returns false.
bool attach_segments();

// One turn of the main loop: the board's stream, network events and
// timers (waiting up to 200 ms, 5 ms while the board streams), the send
// queue, the configuration file.
void main_loop_turn(mg_mgr* mgr);

// How long this turn's poll may wait: 5 ms while the board's write index
// (board_pos) moved within the last second, else 200 ms.
int main_poll_wait_ms(uint32_t board_pos, uint64_t now_ms);

// Start-up in order, then the main loop; returns only on a start-up
// failure, with the process exit status.
int linkhub_main();
