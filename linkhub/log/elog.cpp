// linkhub's logger on spdlog: one synchronous logger whose only sink is the
// rotating log file. Lines are fully formatted here (level letter, tag,
// time, pid, tid, source position, colour) and handed to spdlog as data.
#include "elog.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "log_file_sink.h"

namespace elog {

namespace {

std::atomic<bool> g_started{false};
std::mutex g_setup;  // guards g_logger replacement
std::shared_ptr<spdlog::logger> g_logger;

struct LevelStyle {
    char letter;
    const char* colour;  // SGR sequence
    bool with_function;
};
// assert magenta, error red, warning yellow, info cyan, debug green, verbose blue
const LevelStyle kStyle[] = {
    {'A', "\033[35m", true}, {'E', "\033[31m", true},  {'W', "\033[33m", true},
    {'I', "\033[36m", true}, {'D', "\033[32m", false}, {'V', "\033[34m", false},
};

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

bool started() { return g_started.load(std::memory_order_acquire); }

void start_at(const char* file_path) {
    std::lock_guard<std::mutex> lock(g_setup);
    auto sink = std::make_shared<LogFileSink>(file_path, kLogFileLimit, kLogFileKeep);
    auto logger = std::make_shared<spdlog::logger>("linkhub", sink);
    logger->set_pattern("%v");  // the line is complete already
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    std::atomic_store(&g_logger, logger);
    g_started.store(true, std::memory_order_release);
}

void stop() {
    std::lock_guard<std::mutex> lock(g_setup);
    g_started.store(false, std::memory_order_release);
    std::atomic_store(&g_logger, std::shared_ptr<spdlog::logger>());
}

std::string format_line(int level, const char* file, int line, const char* func, const char* text) {
    if (level < ASSERT) level = ASSERT;
    if (level > VERBOSE) level = VERBOSE;
    const LevelStyle& st = kStyle[level];
    char when[32];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(when, sizeof when, "%Y-%m-%d %T", &tmv);
    char head[512];
    int pid = (int)getpid();
    int tid = (int)syscall(SYS_gettid);
    if (st.with_function)
        snprintf(head, sizeof head, "%s%c/NO_TAG [%s pid:%04d tid:%04d] (%s %s:%d)", st.colour, st.letter, when, pid,
                 tid, base_name(file), func, line);
    else
        snprintf(head, sizeof head, "%s%c/NO_TAG [%s pid:%04d tid:%04d] (%s:%d)", st.colour, st.letter, when, pid, tid,
                 base_name(file), line);
    std::string out = head;
    out += text;
    out += "\033[0m\n";
    return out;
}

void output(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    std::shared_ptr<spdlog::logger> logger = std::atomic_load(&g_logger);
    if (!logger) return;
    char small[512];
    std::string big;
    const char* text = small;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n >= (int)sizeof small) {  // long message: format again at full length
        big.resize((size_t)n + 1);
        vsnprintf(&big[0], big.size(), fmt, ap2);
        big.resize((size_t)n);
        text = big.c_str();
    } else if (n < 0) {
        small[0] = '\0';
    }
    va_end(ap2);
    va_end(ap);
    try {
        logger->log(spdlog::level::info, "{}", format_line(level, file, line, func, text));
    } catch (...) {
        // A log line must never take the program down.
    }
}

}  // namespace elog

void easylogger_init() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    elog::start_at("/sdcard/syslog/log.txt");
}
