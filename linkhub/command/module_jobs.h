// The slow requests of the board's module keywords, off the main loop:
// POWEROFF's bus calls (up to 30 s each) and the Wi-Fi apply of the WLAN
// lines (uci, ubus, "/sbin/wifi", "wifi reload"). While they run, the main
// loop keeps moving the board stream and every link.
//
// One worker thread, started on first use, runs the jobs one at a time in
// the order they were posted (common/job_lane.h). A request that comes
// while another runs waits its turn rather than being refused. At most
// kModuleJobsMax jobs wait; beyond that a request is refused with an error
// line (the board has no reason to send that many, each job is bounded by
// its bus time-outs, and memory stays bounded whatever it sends). A WLAN
// line's apply is posted with its kind: it drops the apply of the same
// kind that still waits, queues behind everything before it and is never
// refused, so a full queue cannot lose
// the board's last setting of each kind (its handler has already taken the
// text as received).
//
// The jobs reach svclib's power-off (whose shared bus connection only the
// worker uses) and its Wi-Fi control (locked inside, so the web API's calls
// on the main thread are safe beside them).
#pragma once

#include <cstddef>
#include <functional>

constexpr size_t kModuleJobsMax = 8;

// Queues job, named `what` in log lines. False when the queue is full (the
// job is dropped; never for a job with a kind). kind (may be null): the
// latest job of that kind replaces one of the same kind that still waits.
// If the worker cannot be started, the job runs at once on the caller's
// thread, as a last resort, with an error line.
bool post_module_job(const char* what, std::function<void()> job, const char* kind = nullptr);

// Waits until no job waits or runs (tests).
void module_jobs_wait_idle();
