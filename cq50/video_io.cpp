#include "video_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

int SystemVideoIo::open(const char* path, int flags) { return ::open(path, flags); }

int SystemVideoIo::close(int fd) { return ::close(fd); }

int SystemVideoIo::ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

void* SystemVideoIo::mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int SystemVideoIo::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int SystemVideoIo::select(int fd, int timeoutMs)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return ::select(fd + 1, &fds, nullptr, nullptr, &tv);
}

int SystemVideoIo::setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SystemVideoIo::pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
