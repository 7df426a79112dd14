// Watchdog thread: keeps linkhub running; reboots after six misses in a row.
#pragma once

namespace app {

constexpr int kWatchdogMaxMisses = 5;  // the sixth consecutive miss reboots
constexpr unsigned kWatchdogRetrySeconds = 5;
constexpr unsigned kWatchdogCheckSeconds = 60;

// One check; returns the seconds to sleep before the next.
unsigned watchdog_check();

[[noreturn]] void daemon_Proc();

}  // namespace app
