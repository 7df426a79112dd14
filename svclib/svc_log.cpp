#include "svc_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace svc {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void nv_log_init() {}

void nv_log(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LogSink sink = g_sink.load();
    if (sink)
        sink(buf);
    else
        std::fprintf(stderr, "%s: %s", kLogTag, buf);
}

LogSink set_log_sink(LogSink sink) { return g_sink.exchange(sink); }

}  // namespace svc
