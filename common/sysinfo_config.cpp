#include "sysinfo_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "file_replace.h"

int serialize_SysInfoConfig(const SysInfoConfig* record, const char* path) {
    switch (sys::replace_file(path, record, sizeof(*record))) {
        case sys::ReplaceResult::ok: return 0;
        case sys::ReplaceResult::cannot_open: perror("open file error"); return -1;
        case sys::ReplaceResult::write_failed: perror("write config file error"); return -1;
    }
    return -1;
}

int deserialize_SysInfoConfig(SysInfoConfig* record, const char* path, size_t max_bytes, const char* open_error_text) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        perror(open_error_text);
        return -1;
    }
    if (max_bytes > sizeof(*record)) max_bytes = sizeof(*record);
    auto* dst = reinterpret_cast<uint8_t*>(record);
    size_t got = 0;
    while (got < max_bytes) {
        ssize_t n = ::read(fd, dst + got, max_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}
