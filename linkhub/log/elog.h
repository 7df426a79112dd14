// linkhub's logger: leveled, tagged lines to /sdcard/syslog/log.txt.
// Nothing is written (and a call costs one atomic load) until
// easylogger_init() has run, which happens once the SD card is mounted.
//
// The macros take a printf-style format that is a literal of this program;
// text from outside (board lines, peers) is always passed as an argument.
#pragma once

namespace elog {

enum Level { ASSERT = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, VERBOSE = 5 };

bool started();

// Starts output into file_path (rotated like the SD card's log file).
// The product starts logging only through easylogger_init(); tests use
// this with a path of their own.
void start_at(const char* file_path);
// Stops output; log calls are silent and nearly free again.
void stop();
void output(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace elog

// Starts file output (creates nothing but the log file in /sdcard/syslog).
void easylogger_init();

#define ELOG_AT(lvl, ...)                                                                      \
    do {                                                                                       \
        if (::elog::started()) ::elog::output(lvl, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

#define log_a(...) ELOG_AT(::elog::ASSERT, __VA_ARGS__)
#define log_e(...) ELOG_AT(::elog::ERROR, __VA_ARGS__)
#define log_w(...) ELOG_AT(::elog::WARN, __VA_ARGS__)
#define log_i(...) ELOG_AT(::elog::INFO, __VA_ARGS__)
#define log_d(...) ELOG_AT(::elog::DEBUG, __VA_ARGS__)
#define log_v(...) ELOG_AT(::elog::VERBOSE, __VA_ARGS__)
