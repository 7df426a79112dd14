// Configuration record life: load, repeat requests to the board, debounced
// save. Runs only on the main loop.
#include "core/config_file.h"

#include <cstdint>
#include <cstring>

#include "command/command.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "state/config_records.h"
#include "state/net_run_info.h"

namespace {

constexpr uint32_t kAllGroups = 255;

// One row per InitFlag bit: the requests sent at load and when repeating.
// Each request goes out with its trailing zero byte.
struct GroupRequest {
    uint32_t bit;
    const char* at_load[5];
    const char* repeat[5];
};

const GroupRequest kGroups[] = {
    {0x01, {"GET,ALL\r\n", "GET,MODE\r\n"}, {"GET,ALL\r\n", "GET,MODE\r\n"}},
    {0x02, {"GET,DATALINK\r\n"}, {"GET,DATALINK\r\n"}},
    {0x04,
     {"GET,SOCKET1\r\n", "GET,SOCKET2\r\n", "GET,SOCKET3\r\n", "GET,SOCKET4\r\n", "GET,SOCKET5\r\n"},
     {"GET,SOCKET1\r\n", "GET,SOCKET2\r\n", "GET,SOCKET3\r\n", "GET,SOCKET4\r\n", "GET,SOCKET5\r\n"}},
    {0x08, {"GET,SERIAL\r\n"}, {"GET,SERIAL\r\n"}},
    {0x10, {"GET,NTRIPCASTER\r\n"}, {"GET,NTRIPCASTER\r\n"}},
    {0x20, {"GET,PID\r\n"}, {"GET,PID\r\n"}},
    {0x40, {"GET,NETWORK.CONNECTTYPE\r\n"}, {"#car,,get,network.connecttype\r\n"}},
    {0x80, {"GET,GNSS.TIMEZONE\r\n"}, {"#car,,get,gnss.timezone\r\n"}},
};

uint8_t cFlag = 0;                // record loaded
uint8_t cFlagTimes = 0;           // request pacing
uint8_t cFlagDifferentTimes = 0;  // change debounce
bool cDiffers = false;            // the live record differed from the file copy at the last turn
bool cSavedUnloaded = false;      // the file holds this run's own save, made before any load

void send_missing(bool repeat) {
    uint32_t have = SysInfoConfig_current.InitFlag;
    for (const GroupRequest& g : kGroups) {
        if (have & g.bit) continue;
        for (const char* req : repeat ? g.repeat : g.at_load) {
            if (!req) break;
            send_usart_data(req, static_cast<int>(std::strlen(req)) + 1);
        }
    }
}

void load(const char* path) {
    static SysInfoConfig from_file;
    std::memcpy(&from_file, &SysInfoConfig_file, sizeof from_file);  // a short file fills only its length
    if (deserialize_SysInfoConfig(&from_file, path) != 0) {
        SysInfoConfig& cur = SysInfoConfig_current;
        if (cur.InitFlag != cur.InitCompleteFlag) return;  // try the file again next turn
        log_i("InitFlag:%d,InitCompleteFlag:%d\r\n", static_cast<int>(cur.InitFlag), static_cast<int>(cur.InitFlag));
        if (serialize_SysInfoConfig(&cur, path) == 0)
            std::memcpy(&SysInfoConfig_file, &cur, sizeof cur);
        else
            log_e("INIT: write config file failed");
        getConfigData();
        cFlag = 1;
        return;
    }
    // A file that only holds what this run saved itself (no file at start,
    // an answer before the first turn, then the change debounce wrote it) is
    // not taken over the live record: that would undo what changed in it
    // since that save (camera switches included, which are this run's own).
    // All groups are asked for again all the same.
    const bool own = cSavedUnloaded && std::memcmp(&from_file, &SysInfoConfig_file, sizeof from_file) == 0;
    cSavedUnloaded = false;
    std::memcpy(&SysInfoConfig_file, &from_file, sizeof from_file);
    if (!own) {
        std::memcpy(&SysInfoConfig_current, &SysInfoConfig_file, sizeof SysInfoConfig_file);
        SysInfoConfig_current.StakeoutStreamOn = 0;
        SysInfoConfig_current.AimStreamOn = 0;
        SysInfoConfig_current.VisionStreamOn = 0;
    }
    SysInfoConfig_current.InitFlag = 0;
    SysInfoConfig_current.InitCompleteFlag = kAllGroups;
    log_i("INIT:read config file success");
    cFlag = 1;
}

}  // namespace

void getConfigData() { send_missing(false); }

bool config_file_counting() { return cFlag == 0 || cDiffers; }

void ProcessConfigFile(const char* path) {
    if (cFlag == 0) load(path);

    if (SysInfoConfig_current.InitFlag != SysInfoConfig_current.InitCompleteFlag) {
        ++cFlagTimes;
        if (cFlagTimes > 10) cFlagTimes = 0;
        if (cFlagTimes == 0 || cFlagTimes == 1) send_missing(true);
    }

    cDiffers = std::memcmp(&SysInfoConfig_current, &SysInfoConfig_file, sizeof SysInfoConfig_file) != 0;
    if (!cDiffers) return;
    if (++cFlagDifferentTimes <= 10) return;
    log_i("detect different save config file");
    cFlagDifferentTimes = 0;
    // The file copy changes only after a good write, so a failed save is
    // seen as a difference again and retried.
    SysInfoConfig snapshot;
    std::memcpy(&snapshot, &SysInfoConfig_current, sizeof snapshot);
    if (serialize_SysInfoConfig(&snapshot, path) == 0) {
        std::memcpy(&SysInfoConfig_file, &snapshot, sizeof snapshot);
        cDiffers = false;
        if (cFlag == 0) cSavedUnloaded = true;
    } else
        log_e("save config file failed, will retry");
}

void InitALLBuf() {
    InitCommandBuf();
    // NTRIP client buffer and link flags: reset here once those links exist.
    NET_run_info.sourcetable_request = 0;
    NET_run_info.mount_detect_state = 0;
    NET_run_info.auth_state = 0;
    NET_run_info.reconnect_request = 0;
    NET_run_info.client_state = 0;
    NET_run_info_caster.auth_state = 0;
    NET_run_info_caster.reconnect_request = 0;
    NET_run_info_caster.client_state = 0;
}

void reset_config_file_state() {
    cFlag = 0;
    cFlagTimes = 0;
    cFlagDifferentTimes = 0;
    cDiffers = false;
    cSavedUnloaded = false;
}
