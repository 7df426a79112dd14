#include "wifi_setup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_config.h"
#include "shell.h"
#include "sys_helpers.h"

namespace app {
namespace {

constexpr unsigned kReloadPauseSeconds = 3;
constexpr unsigned kConfigRetrySeconds = 5;

// Reads an option; "unreadable" is reported as not equal and not different.
enum class Option { unreadable, equal, different };

Option compare_option(const char* section, const char* option, const std::string& expected) {
    char value[128];
    if (uci_get_option("wireless", section, option, value, sizeof value) != 0) return Option::unreadable;
    return expected == value ? Option::equal : Option::different;
}

bool reads(const char* section, const char* option, const std::string& value) {
    return compare_option(section, option, value) == Option::equal;
}

bool differs(const char* section, const char* option, const std::string& value) {
    return compare_option(section, option, value) == Option::different;
}

void commit_and_reload() {
    uci_commit("wireless");
    sleep_seconds(kReloadPauseSeconds);
    exec_cmd("wifi reload");
}

}  // namespace

int uci_get_option(const char* config, const char* section, const char* option, char* buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    char cmd[256];
    snprintf(cmd, sizeof cmd, "uci get %s.%s.%s 2>/dev/null", config, section, option);
    int status = 0;
    std::string out = sys::read_command(cmd, 65536, &status);
    buffer[0] = '\0';
    if (out.empty()) return -1;
    // The first line only, cut to the buffer.
    size_t n = std::min(out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1, size - 1);
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
    buffer[strcspn(buffer, "\r\n")] = '\0';
    return 0;
}

int uci_set_option(const char* config, const char* section, const char* option, const std::string& value) {
    return exec_cmd("uci set %s.%s.%s=%s", config, section, option, sys::shell_quote(value).c_str());
}

int uci_delete_option(const char* config, const char* section, const char* option) {
    return exec_cmd("uci delete %s.%s.%s 2>/dev/null", config, section, option);
}

int uci_commit(const char* config) { return exec_cmd("uci commit %s", config); }

int is_valid_string(const char* text) {
    if (!text) return 0;
    for (const char* p = text; *p; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p))) return 0;
    }
    return 1;
}

bool norvel_if_support_5G() {
    std::string out = sys::read_command("uci get wireless.AP0_5G 2>/dev/null", 256);
    return !out.empty() && out[0] != '\n';
}

int wifi_2g_to_5g_only(const std::string& ssid) {
    if (!is_valid_string(ssid.c_str())) return -1;
    bool change =
        reads("AP0_5G", "disabled", "1") || differs("AP0_2G_if", "ssid", ssid) || differs("AP0_5G_if", "ssid", ssid);
    if (!change) return 0;
    uci_set_option("wireless", "AP0_5G_if", "ssid", ssid);
    uci_set_option("wireless", "AP0_2G", "disabled", "1");
    uci_set_option("wireless", "AP0_5G", "disabled", "0");
    uci_set_option("wireless", "AP0_5G", "onscan", "0");
    uci_set_option("wireless", "AP0_5G", "htmode", "HT40");
    uci_set_option("wireless", "AP0_5G_if", "encryption", "none");
    uci_delete_option("wireless", "AP0_5G_if", "key");
    uci_delete_option("wireless", "AP0_5G_if", "wpa_group_rekey");
    uci_delete_option("wireless", "AP0_5G_if", "wpa_group_rekeyc");
    commit_and_reload();
    return 1;
}

int Init_wifi(const std::string& ssid) {
    if (norvel_if_support_5G()) {
        printf("Module support 5G WiFi, set 5G only mode\r");
        return wifi_2g_to_5g_only(ssid) == -1 ? 0 : 1;
    }
    printf("Module only support 2.4G WiFi, set 2.4G mode\r");
    bool change = reads("AP0_2G", "disabled", "1") || differs("AP0_2G_if", "ssid", ssid) ||
                  differs("AP0_2G_if", "encryption", "none") || differs("AP0_2G", "channel", "0");
    if (!change) return 1;
    uci_set_option("wireless", "AP0_2G_if", "ssid", ssid);
    uci_set_option("wireless", "AP0_2G_if", "encryption", "none");
    uci_set_option("wireless", "AP0_2G", "channel", "0");
    uci_set_option("wireless", "AP0_2G", "disabled", "0");
    commit_and_reload();
    return 0;
}

void wifi_Proc() {
    while (SysInfoConfig_file.reload() != 0 || SysInfoConfig_file.ssid().empty()) sleep_seconds(kConfigRetrySeconds);
    std::string ssid = SysInfoConfig_file.ssid();
    Init_wifi(ssid);
    printf("WiFi SSID-:%s\n", ssid.c_str());
}

}  // namespace app
