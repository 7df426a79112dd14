// The library's log: the platform log service under the tag "NVSDK0803".
// On a PC (no platform log) the lines go to the standard error stream with
// the tag in front. Formats are literals of this library; outside texts
// (SSIDs, keys) are always arguments.
#pragma once

namespace svc {

constexpr const char* kLogTag = "NVSDK0803";

void nv_log_init();
void nv_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests: every message (formatted, without the tag) goes to sink instead;
// nullptr restores the platform log. Returns the previous sink.
using LogSink = void (*)(const char* message);
LogSink set_log_sink(LogSink sink);

}  // namespace svc
