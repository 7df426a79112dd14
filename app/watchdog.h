// Watchdog thread: keeps linkhub running; reboots after six misses in a row.
//
// A check runs "pidof linkhub". Found: the count of misses starts again and
// the watchdog waits up to 60 s for that process to end, noticing an end
// at once (a pidfd of each process found), so a crashed linkhub is started
// again within a moment, not up to a minute later. Where the kernel has no
// pidfd the wait looks once a second. Missing: "/bin/linkhub &", the miss
// counted, "reboot" at the sixth miss in a row, the next check 5 s later.
#pragma once

#include <sys/types.h>

#include <vector>

namespace app {

constexpr int kWatchdogMaxMisses = 5;  // the sixth consecutive miss reboots
constexpr unsigned kWatchdogRetrySeconds = 5;
constexpr unsigned kWatchdogCheckSeconds = 60;
// Processes watched at once (pidof may also list a fork of linkhub that has
// not run its command yet).
constexpr size_t kWatchdogMaxWatched = 8;

// One check. Returns the seconds until the next check; *found receives the
// linkhub processes found (empty when it was missing and started).
unsigned watchdog_check(std::vector<pid_t>* found);

// Waits until one of pids has ended or `seconds` have passed; true when one
// ended. An empty list just sleeps.
bool wait_for_exit(const std::vector<pid_t>& pids, unsigned seconds);

[[noreturn]] void daemon_Proc();

}  // namespace app
