// linkhub's start-up sequence and main loop.
#pragma once

#include <pthread.h>

struct mg_mgr;

// Worker threads started by linkhub_main (valid once started).
extern pthread_t thread_Heartbeat;

// Attaches app's two shared segments (USARTINFO, USARTINFO_SEND). On a
// missing or unattachable segment reports the step ("shmget", "shmat",
// "shmget_send", "shmat_send") and returns false.
bool attach_segments();

// One turn of the main loop: the board's stream, network events and
// timers (waiting up to 200 ms), the send queue, the configuration file.
void main_loop_turn(mg_mgr* mgr);

// Start-up in order, then the main loop; returns only on a start-up
// failure, with the process exit status.
int linkhub_main();
