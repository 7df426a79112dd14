#include "pkrm_sentences.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "line_fields.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "state/net_run_info.h"
#include "sys_seam.h"
#include "text_compare.h"

namespace {

struct TimeForm {
    // positions of the separators that identify the form
    size_t sep_pos[4];
    char sep[4];
    // start positions of year, month, day, hour, minute, second
    size_t part_pos[6];
    size_t part_len[6];
};

const TimeForm kTimeForms[] = {
    // 20261212-153000*
    {{19, 26, 26, 26}, {'-', '*', '*', '*'}, {11, 15, 17, 20, 22, 24}, {4, 2, 2, 2, 2, 2}},
    // 2026-12-12_15:30:00*
    {{15, 18, 21, 30}, {'-', '-', '_', '*'}, {11, 16, 19, 22, 25, 28}, {4, 2, 2, 2, 2, 2}},
};
constexpr size_t kFormStar[] = {26, 30};

bool digits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

}  // namespace

void Process_Data_PKRM(const char* line) {
    if (!StartsWith_Aa(line, "$PKRM,") && !StartsWith_Aa(line, "#PKRM,")) {
        log_i("Unknown command: %s", line);
        return;
    }
    const char* what = line + 6;
    if (StartsWith_Aa(what, "TIME,")) {
        Process_Data_PKRM_TIME(line);
    } else if (StartsWith_Aa(what, "VOICE,") || StartsWith_Aa(what, "EMMC,R")) {
        sys::run_command("ubus call audio_if play_stop \"{}\"");
        if (CharAt(line, 12) == '1' && CharAt(line, 13) == ',') {
            char name[51] = {};
            size_t n = 0;
            for (const char* p = line + 14; n < 50 && *p && *p != '\r' && *p != '\n' && *p != '*'; ++p) name[n++] = *p;
            if (n) Speak(0, name);
        }
    }
}

void Process_Data_PKRM_TIME(const char* line) {
    const size_t len = strnlen(line, 32);
    for (size_t f = 0; f < 2; ++f) {
        const TimeForm& form = kTimeForms[f];
        if (len <= kFormStar[f]) continue;
        bool ok = true;
        for (int i = 0; i < 4; ++i) ok = ok && line[form.sep_pos[i]] == form.sep[i];
        if (!ok) continue;
        char parts[6][5] = {};
        for (int i = 0; i < 6; ++i) {
            // the parts go into a shell command: digits only
            if (!digits(line + form.part_pos[i], form.part_len[i])) {
                ok = false;
                break;
            }
            std::memcpy(parts[i], line + form.part_pos[i], form.part_len[i]);
        }
        if (!ok) break;
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "/bin/date -s '%s-%s-%s %s:%s:%s'", parts[0], parts[1], parts[2], parts[3],
                      parts[4], parts[5]);
        sys::run_command(cmd);
        static const char kOk[] = "$PKRM,time,ok\r\n";
        send_usart_data(kOk, sizeof kOk - 1);
        log_i("INIT: Time sync success_PKRM:%s", cmd);
        return;
    }
    log_i("Unknown command: %s", TextAt(line, 11));
}

bool VoiceNameAllowed(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

void Speak(int, const char* name) {
    sys::run_command("ubus call audio_if play_stop \"{}\"");
    if (!VoiceNameAllowed(name)) {
        log_e("Speak: prompt name refused:%s", name);
        return;
    }
    char path[80];
    std::snprintf(path, sizeof path, "/data/voice/%s.wav", name);
    log_i("Speak: %s", path);
    Speak_NORVEL(path);
}

void Speak_NORVEL(const char* path) {
    sys::run_command("ubus call audio_if play_stop \"{}\"");
    sys::run_command(
        "ubus call audio_if vcm_configure \"{ 'direction': 0, 'type' : 0, 'srcdst' : 3, 'priority' : 0, 'dest' : 0}\"");
    sys::run_command("ubus call audio_if audio_mode_set '{\"param0\":0}'");
    sys::run_command("ubus call audio_if audio_device_set \"{ 'param0' : 0 }\"");
    sys::sleep_ms(500);
    timespec ts{};
    ts = sys::monotonic();
    NET_run_info.voice_start_sec = static_cast<int32_t>(ts.tv_sec);
    NET_run_info.voice_start_nsec = static_cast<int32_t>(ts.tv_nsec);
    NET_run_info.voice_hold = 1;
    log_i("play_start_time: %d:%d", static_cast<int>(ts.tv_sec), static_cast<int>(ts.tv_nsec));
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "ubus call audio_if play_start \"{ 'path' : '%s' }\"", path);
    sys::run_command(cmd);
}
