#include "log_file_sink.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace elog {

LogFileSink::LogFileSink(std::string path, size_t limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep) {}

LogFileSink::~LogFileSink() {
    if (file_) fclose(file_);
}

bool LogFileSink::open_file() {
    if (file_) return true;
    // The card may be missing or full: then the line is dropped, and the
    // next line tries again. Not inherited by the commands linkhub starts
    // ("e"): a stream program started in the background would hold the
    // card's log open for as long as it runs.
    file_ = fopen(path_.c_str(), "abe");
    if (!file_) return false;
    struct stat st;
    size_ = fstat(fileno(file_), &st) == 0 ? (size_t)st.st_size : 0;
    return true;
}

void LogFileSink::rotate() {
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    std::string oldest = path_ + "." + std::to_string(keep_ - 1);
    remove(oldest.c_str());
    for (int i = keep_ - 2; i >= 0; i--) {
        std::string from = path_ + "." + std::to_string(i);
        std::string to = path_ + "." + std::to_string(i + 1);
        rename(from.c_str(), to.c_str());
    }
    rename(path_.c_str(), (path_ + ".0").c_str());
    size_ = 0;
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!open_file()) return;
    size_t len = msg.payload.size();
    if (size_ > 0 && size_ + len > limit_) {
        rotate();
        if (!open_file()) return;
    }
    size_t n = fwrite(msg.payload.data(), 1, len, file_);
    size_ += n;
    if (n != len) {  // write failed (card gone?): reopen next time
        fclose(file_);
        file_ = nullptr;
    }
}

void LogFileSink::flush_() {
    if (file_) fflush(file_);
}

}  // namespace elog
