#include "core/sdcard_monitor.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "log/elog.h"
#include "sys_helpers.h"

namespace {

constexpr unsigned kCheckIntervalS = 10;
constexpr int kMaxMountAttempts = 10;

}  // namespace

void make_dir_0777(const char* path) {
    struct stat st {};
    if (stat(path, &st) == 0) return;
    if (mkdir(path, 0777) == 0) chmod(path, 0777);  // whatever the umask
}

bool sdcard_is_mounted(const char* mounts_file) {
    FILE* f = fopen(mounts_file, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = strstr(line, kSdcardDevice) && strstr(line, kSdcardMountPoint);
    fclose(f);
    return found;
}

void* sdcard_monitor_thread(void*) {
    int attempts = 0;
    while (!sdcard_is_mounted()) {
        if (access(kSdcardDevice, F_OK) == 0) {
            ++attempts;
            sys::run_command(std::string("mount ") + kSdcardDevice + " " + kSdcardMountPoint);
            sleep(kCheckIntervalS);
            if (attempts >= kMaxMountAttempts && !sdcard_is_mounted()) return nullptr;
        } else {
            sleep(kCheckIntervalS);
        }
    }
    make_dir_0777("/media/sdcard/syslog");
    easylogger_init();
    return nullptr;
}
