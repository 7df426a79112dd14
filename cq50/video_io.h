// The system calls the capture device makes, behind one small interface:
// the program passes SystemVideoIo (the real calls); tests pass a camera
// emulation. Every method reports failure like the call it wraps
// (-1 or MAP_FAILED with errno set).
#pragma once

#include <sys/types.h>

#include <cstddef>

class VideoIo {
public:
    virtual ~VideoIo() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    // select() on one descriptor for reading: >0 readable, 0 time-out, <0 error.
    virtual int select(int fd, int timeoutMs) = 0;
    // Puts the descriptor in non-blocking mode (fcntl).
    virtual int setNonBlocking(int fd) = 0;
    // The waits between device probes.
    virtual void pauseMs(int ms) = 0;
};

class SystemVideoIo : public VideoIo {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    int select(int fd, int timeoutMs) override;
    int setNonBlocking(int fd) override;
    void pauseMs(int ms) override;
};
