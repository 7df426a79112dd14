#include "sysinfo_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

bool write_all(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int serialize_SysInfoConfig(const SysInfoConfig* record, const char* path) {
    std::string tmp = std::string(path) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        perror("open file error");
        return -1;
    }
    bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(record), sizeof(*record));
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path) != 0) {
        perror("write config file error");
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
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
