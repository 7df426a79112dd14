// SOCKET1 ... SOCKET5 replies: the five link slots.
#include <cstdlib>
#include <cstring>

#include "dev_commands.h"
#include "line_fields.h"
#include "log/elog.h"
#include "state/config_records.h"

void ExecuteCMD_DEV_SOCKET(const char* line) {
    char digit = CharAt(line, 11);
    if (digit < '1' || digit > '5') {
        log_e("SocketIndex error:%c\r\n", digit);
        return;
    }
    if (CharAt(line, 12) != ',') {
        log_e("Parser:SOCKET Error:%s\r\n", line);
        return;
    }
    const int index = digit - '1';
    SocketConfig& sock = SysInfoConfig_current.Socket[index];

    // Type_Mode, IP, remote port, local port, Type_Data
    char fields[5][sizeof sock.IP] = {};
    const size_t limits[5] = {sizeof sock.Type_Mode - 1, sizeof sock.IP - 1, 5, 5, sizeof sock.Type_Data - 1};
    size_t field = 0, n = 0;
    for (size_t pos = 13; pos < 80; ++pos) {
        const char* p = line + pos;
        if (*p == '\0' || *p == '\r' || *p == '\n' || IsChecksumStar(p)) break;
        if (*p == ',') {
            if (++field == 5) break;
            n = 0;
            continue;
        }
        if (n < limits[field]) fields[field][n++] = *p;
    }

    if (fields[0][0]) CopyField(sock.Type_Mode, sizeof sock.Type_Mode, fields[0]);
    if (fields[1][0]) CopyField(sock.IP, sizeof sock.IP, fields[1]);
    if (fields[2][0]) sock.Port_Remote = static_cast<uint16_t>(std::atoi(fields[2]));
    if (fields[3][0]) sock.Port_Local = static_cast<uint16_t>(std::atoi(fields[3]));
    if (fields[4][0]) CopyField(sock.Type_Data, sizeof sock.Type_Data, fields[4]);

    log_i("Parser:SOCKET:%d,Type_Mode:%s,IP:%s,Port_Remote:%d,Port_Local:%d,Type_Data:%s\r\n", index, sock.Type_Mode,
          sock.IP, sock.Port_Remote, sock.Port_Local, sock.Type_Data);
    SysInfoConfig_current.InitFlag |= 0x04;
}
