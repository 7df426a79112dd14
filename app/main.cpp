// app: the serial bridge daemon. Owns the receiver UART and bridges it to
// the shared-memory rings that linkhub reads and writes; keeps linkhub
// running, watches the mobile connection and sets up Wi-Fi at start.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app_config.h"
#include "bridge.h"
#include "net_check.h"
#include "shm_link.h"
#include "sys_seam.h"
#include "uart_port.h"
#include "watchdog.h"
#include "wifi_setup.h"

namespace {

const char cVersion[] = "NV_Q52XX-app_V1_0_0-260129";

// A thread that cannot be started is reported and the bridge goes on
// without it, rather than the whole daemon aborting.
void start_thread(void (*fn)(), const char* name) {
    try {
        std::thread(fn).detach();
    } catch (const std::exception& e) {
        printf("%s start failed: %s\n", name, e.what());
    }
}

void checkFolderExist(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) mkdir(path, 0777);
}

}  // namespace

int main() {
    sys::use_real_system();  // the one place the app reaches the system
    // No log file: standard output is the log, so nothing may wait in a buffer.
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("\r\nINIT: app_Ver:%s\r\n", cVersion);
    checkFolderExist("/media/sdcard/syslog");

    int fd_uart = app::uart_open(app::kUartPath);
    if (fd_uart < 0) return 0;
    app::uart_wakeup(app::kUartPath, 1);
    printf("uart init %s,speed,%d\n", app::kUartPath, app::kUartBaud);
    app::uart_setup(fd_uart);
    fcntl(fd_uart, F_SETFL, O_NONBLOCK);

    app::SysInfoConfig_file.reload();

    start_thread(app::daemon_Data, "daemon_Data");
    start_thread(app::daemon_Proc, "daemon_Proc");
    start_thread(app::wifi_Proc, "wifi_Proc");

    app::Segments seg = app::create_and_attach_segments();
    app::Bridge(fd_uart, seg.recv, seg.send).run();
}
