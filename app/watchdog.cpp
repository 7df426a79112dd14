#include "watchdog.h"

#include "shell.h"

namespace app {
namespace {
int nRetryTimes = 0;  // consecutive checks that did not find linkhub
}

unsigned watchdog_check() {
    if (exec_cmd("pidof linkhub > /dev/null") != 0) {
        exec_cmd("/bin/linkhub &");
        if (++nRetryTimes > kWatchdogMaxMisses) {
            nRetryTimes = 0;
            exec_cmd("reboot");
        }
        return kWatchdogRetrySeconds;
    }
    nRetryTimes = 0;
    return kWatchdogCheckSeconds;
}

void daemon_Proc() {
    for (;;) sleep_seconds(watchdog_check());
}

}  // namespace app
