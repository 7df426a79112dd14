// The mountpoint query of "/api/getMount": a worker thread asks the NTRIP
// client for the caster's mountpoint list (NET_run_info's detection flag,
// state and result) and hands the answer back to the main loop through a
// pipe connection, whose handler answers the waiting HTTP connection.
#pragma once

struct mg_connection;

// Polls every 200 ms for the NTRIP client's result, 30 s at most (monotonic
// clock), sends it
// (or the time-out text) into the pipe's write end and closes it. Runs
// detached; touches nothing but the detection state and result.
void thread_function(int pipe);

// Handler of the pipe's read end; fn_data ties it to the requesting HTTP
// connection (by id, so a requester that went away is never touched).
void pcb(mg_connection* c, int ev, void* ev_data, void* fn_data);
