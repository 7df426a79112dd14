#include "net_check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_config.h"
#include "shell.h"
#include "sys_helpers.h"

namespace app {
namespace {

const char* const kPingTargets[] = {"8.8.8.8", "114.114.114.114", "www.debian.org"};

constexpr unsigned kStartDelaySeconds = 30;
constexpr uint8_t kWaitInfoMax = 4;  // up to 5 one-second waits for the SSID
constexpr uint8_t kFailsBeforeRadioCycle = 2;
constexpr unsigned kRadioOffSeconds = 15;
constexpr unsigned kRadioOnSettleSeconds = 10;
constexpr unsigned kFailPauseSeconds = 5;
constexpr unsigned kGoodPauseSeconds = 300;

uint8_t snWaitInfoReady = 0;
uint8_t snFailTimes = 0;

void cycle_radio() {
    char reply[256];
    at_response_callback(reply, sizeof reply, "AT+CFUN=0");
    sleep_seconds(kRadioOffSeconds);
    at_response_callback(reply, sizeof reply, "AT+CFUN=1");
    sleep_seconds(kRadioOnSettleSeconds);
}

}  // namespace

int at_response_callback(char* buffer, size_t size, const char* command) {
    if (!buffer || !command || size == 0) return -1;
    std::string line = "serial_atcmd " + sys::shell_quote(command);
    if (line.size() >= 128) return -1;
    int status = 0;
    std::string out = sys::read_command(line, size - 1, &status);
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    return status == -1 ? -2 : status;
}

void daemon_Data() {
    sleep_seconds(kStartDelaySeconds);
    for (;;) {
        unsigned char first = SysInfoConfig_file.ssid_first_byte();
        if (first == 0 && snWaitInfoReady <= kWaitInfoMax) {
            sleep_seconds(1);
            ++snWaitInfoReady;
            printf("[0]:%02X\r\n", first);
            continue;
        }
        int failures = 0;
        for (const char* host : kPingTargets) {
            if (exec_cmd("ping -c 1 %s > /dev/null 2>&1", host) == 0)
                snFailTimes = 0;
            else
                ++failures;
        }
        if (failures == static_cast<int>(sizeof kPingTargets / sizeof kPingTargets[0])) {
            if (++snFailTimes > kFailsBeforeRadioCycle)
                cycle_radio();
            else
                sleep_seconds(kFailPauseSeconds);
            sleep_seconds(1);
            sleep_seconds(1);
        } else {
            sleep_seconds(kGoodPauseSeconds);
            sleep_seconds(1);
        }
    }
}

}  // namespace app
