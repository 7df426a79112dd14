#include "uart_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace app {

int uart_open(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) perror("can't open device\n");
    return fd;
}

int uart_wakeup(const char* path, int on) {
    std::string dev(path);
    size_t cut = dev.find_last_of("/\\");
    if (cut != std::string::npos) dev.erase(0, cut + 1);
    char file[128];
    snprintf(file, sizeof file, "/sys/class/tty/%s/device/power/control", dev.c_str());
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("%s error %d\n", file, fd);
        return -1;
    }
    const char* word = (on == 1) ? "on" : "auto";
    ssize_t n = ::write(fd, word, strlen(word));
    (void)n;
    ::close(fd);
    return 0;
}

void uart_setup(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        perror("setupserial 1\n");
        printf("errno=%d\n", errno);
        return;
    }
    std::memset(&tio, 0, sizeof tio);
    tio.c_cflag = CREAD | CLOCAL | CS8;  // no parity, one stop bit
    cfsetispeed(&tio, B460800);
    cfsetospeed(&tio, B460800);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) perror("com set error\n");
}

ssize_t send_data_usart(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // line full: later
        printf("Ql_UART_Write fail\r");
        return -1;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace app
