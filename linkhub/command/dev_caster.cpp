// NTRIPCASTER reply: the local caster's port and mount point, its source
// table and its start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dev_commands.h"
#include "line_fields.h"
#include "log/elog.h"
#include "state/config_records.h"
#include "sys_seam.h"
#include "text_compare.h"

int ProcessNtripCaster_SourcetableFile(const char* mountpoint, const char* path) {
    char table[256] = {};
    std::snprintf(table, sizeof table,
                  "STR;%s;%s;RTCM 3.2;1074(1),1084(1),1124(1),1005(10);2;GNSS;HeronGnss;CHN;22.57;113.92;1;0;"
                  "ZAVEV/2.4.3;none;N;N;9600;",
                  mountpoint, mountpoint);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        log_e("open %s failed", path);
        return -1;
    }
    ssize_t n = write(fd, table, sizeof table);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof table)) {
        log_e("write STR sourcetable failed");
        return -1;
    }
    log_i("write STR sourcetable success");
    return 0;
}

void ExecuteCMD_DEV_NTRIPCASTER(const char* line) {
    if (CharAt(line, 16) != ',') return;
    SysInfoConfig& cfg = SysInfoConfig_current;
    char fields[3][sizeof cfg.CasterMountPoint] = {};
    const size_t limits[3] = {sizeof fields[0] - 1, sizeof cfg.CasterPort - 1, sizeof cfg.CasterMountPoint - 1};
    // the enable value is stored as soon as its field is complete, so a bad
    // port further on abandons only the rest of the line
    auto store_enable = [&] {
        if (StartsWith_Aa(fields[0], "ENABLE"))
            cfg.CasterEnable = 1;
        else if (StartsWith_Aa(fields[0], "DISABLE"))
            cfg.CasterEnable = 0;
    };
    size_t field = 0, n = 0;
    for (const char* p = line + 17;; ++p) {
        const char c = *p;
        if (c == '\0' || c == '\r' || c == '\n' || IsChecksumStar(p)) break;
        if (c == ',' || c == '|') {
            if (field == 0) store_enable();
            if (++field == 3) break;
            n = 0;
            continue;
        }
        if (field == 1 && (c < '0' || c > '9')) return;
        if (n < limits[field]) fields[field][n++] = c;
    }
    if (field == 0) store_enable();
    log_i("the caster is:%s,%s\r\n", fields[1], fields[2]);
    if (fields[1][0]) CopyField(cfg.CasterPort, sizeof cfg.CasterPort, fields[1]);
    if (fields[2][0]) CopyField(cfg.CasterMountPoint, sizeof cfg.CasterMountPoint, fields[2]);

    if (cfg.CasterEnable == 1) {
        char mount[sizeof cfg.CasterMountPoint + 1] = {};
        CopyField(mount, sizeof mount, cfg.CasterMountPoint);
        ProcessNtripCaster_SourcetableFile(mount, sys::path(sys::Path::sourcetable));
        if (sys::run_command("pidof ntripcaster > /dev/null") != 0) {
            log_i("The ntripcaster isn't running, start ntripcaster...");
            sys::run_command("/bin/ntripcaster &");
        }
    }
    cfg.InitFlag |= 0x10;
}
