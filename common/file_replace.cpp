#include "file_replace.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace sys {

namespace {

bool write_all(int fd, const unsigned char* data, size_t len) {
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

ReplaceResult replace_file(const char* path, const void* data, size_t len, const char* tmp_suffix, unsigned mode) {
    std::string tmp = std::string(path) + tmp_suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return ReplaceResult::cannot_open;
    bool ok = write_all(fd, static_cast<const unsigned char*>(data), len);
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return ReplaceResult::write_failed;
    }
    return ReplaceResult::ok;
}

}  // namespace sys
