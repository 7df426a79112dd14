// linkhub's start-up sequence and main loop.
#pragma once

#include <pthread.h>

#include <cstdint>

struct mg_mgr;
class LoopPacing;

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

// Opens the socket on which app wakes the main loop when board bytes
// arrive (board_wake.h). False (logged) when it cannot be opened.
bool listen_board_wake(mg_mgr* mgr);

// One turn of the main loop: network events (waiting as
// core/loop_pacing.h says, at most 200 ms), the board's stream (taken
// inside the poll, before the timers and the links' pushes), timers and
// pushes, the send queue, the configuration file. linkhub_main registers
// the board's input with the event manager (mg_mgr_on_input) first.
void main_loop_turn(mg_mgr* mgr, LoopPacing& pacing);

// Start-up in order, then the main loop; returns only on a start-up
// failure, with the process exit status.
int linkhub_main();
