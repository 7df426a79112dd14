// The receiver UART: opening, line set-up, runtime power control, writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace app {

constexpr const char* kUartPath = "/dev/ttyS2";
constexpr int kUartBaud = 460800;

// Opens the UART read-write, no controlling terminal, non-blocking (and
// close-on-exec, so the shell commands and linkhub never hold it).
// Returns the descriptor, or -1 after perror("can't open device\n").
int uart_open(const char* path);

// Writes "on" (on == 1) or "auto" to the tty's runtime power control file
// in sysfs. Returns 0, or -1 after "<file> error <result>".
int uart_wakeup(const char* path, int on);

// Raw 8N1 at 460800 baud, receiver on, modem lines ignored, VMIN 1 VTIME 0;
// flushes both directions before applying. Failures are printed; the line
// then stays as it was.
void uart_setup(int fd);

// Hands as many bytes to the UART as it takes now without blocking.
// Returns the count taken (0 when the line is full), or -1 after
// "Ql_UART_Write fail\r" when the write fails.
ssize_t send_data_usart(int fd, const uint8_t* data, size_t length);

}  // namespace app
