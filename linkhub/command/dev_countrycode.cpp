// COUNTRYCODE request: the country of a position, from the geocoder, back
// to the board.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dev_commands.h"
#include "line_dispatch.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "sys_seam.h"

namespace {

// Splits the geocoder's output the way a 16-byte line reader sees it: lines
// of at most 15 characters, cut at CR or LF. Returns true with the first
// line that holds text on both sides of a comma.
bool parse_geocoder(const std::string& out, char (&code)[8], char (&code2)[8]) {
    bool found = false;
    size_t i = 0;
    while (i < out.size()) {
        size_t len = 0;
        while (i + len < out.size() && len < 15 && out[i + len] != '\n') ++len;
        if (i + len < out.size() && out[i + len] == '\n' && len < 15) ++len;  // the LF belongs to this read
        std::string piece = out.substr(i, len);
        i += len;
        size_t cut = piece.find_first_of("\r\n");
        if (cut != std::string::npos) piece.resize(cut);
        size_t comma = piece.find(',');
        if (comma == std::string::npos || comma == 0 || comma + 1 >= piece.size()) continue;
        std::string a = piece.substr(0, comma).substr(0, 7);
        std::string b = piece.substr(comma + 1).substr(0, 7);
        log_i("DEBUG,geocoder_parse:%s,%s", a.c_str(), b.c_str());
        if (!found) {
            std::snprintf(code, sizeof code, "%s", a.c_str());
            std::snprintf(code2, sizeof code2, "%s", b.c_str());
            found = true;
        }
    }
    return found;
}

}  // namespace

void ExecuteCMD_DEV_COUNTRYCODE(const char* line) {
    if (mcFlag_SET_GET != 0) return;
    // parts of the line without its '#', split at ',' and '*'
    char copy[128] = {};
    std::snprintf(copy, sizeof copy, "%s", line[0] == '#' ? line + 1 : line);
    const char* parts[4] = {"", "", "", ""};
    int count = 0;
    char* save = nullptr;
    for (char* t = strtok_r(copy, ",*", &save); t && count < 4; t = strtok_r(nullptr, ",*", &save)) parts[count++] = t;
    double lat = std::atof(parts[2]);
    double lon = std::atof(parts[3]);
    if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)) {
        log_i("DEBUG,INVALID_LAT_LON,return_error");
        return;
    }

    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "cd /usr/bin/geocoder && ./geocoder %.3f %.3f", lat, lon);
    char code[8] = {}, code2[8] = {};
    const char* status = "ERROR";
    int rc = 0;
    std::string out = sys::read_command(cmd, 4096, &rc);
    if (rc == -1 && out.empty()) log_i("DEBUG,popen failed, cmd:%s", cmd);
    if (parse_geocoder(out, code, code2)) {
        log_i("DEBUG,geocoder_parse_success:%s,%s", code, code2);
        status = "OK";
    } else {
        log_i("DEBUG,geocoder_parse_fail,return error");
        code[0] = '\0';
    }

    char reply[72];
    int n = std::snprintf(reply, 60, "GET,COUNTRYCODE,%.3f,%.3f,%s,%s", lat, lon, code, status);
    if (n < 0 || n > 59) {
        log_i("DEBUG,snprintf reply failed, n:%d", n);
        return;
    }
    uint8_t x = 0;
    for (int i = 0; i < n; ++i) x ^= static_cast<uint8_t>(reply[i]);
    int m = std::snprintf(reply + n, sizeof reply - n, "*%02X\r\n", x);
    if (m != 5) {
        log_i("DEBUG,snprintf xor failed, m:%d", m);
        return;
    }
    log_i("DEBUG5,NORVEL,COUNTRYCODE:%s", reply);
    send_usart_data(reply, n + m);
}
