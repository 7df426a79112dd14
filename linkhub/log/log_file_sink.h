// spdlog sink that writes whole lines to one file and rotates it: when a
// line would take the file past the limit, log.txt becomes log.txt.0, the
// older copies move up one number (.0 newest), and the oldest is dropped.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace elog {

constexpr size_t kLogFileLimit = 1048576;
constexpr int kLogFileKeep = 5;  // log.txt.0 .. log.txt.4

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogFileSink(std::string path, size_t limit, int keep);
    ~LogFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open_file();
    void rotate();

    std::string path_;
    size_t limit_;
    int keep_;
    FILE* file_ = nullptr;
    size_t size_ = 0;
};

}  // namespace elog
