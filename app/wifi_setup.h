// Wi-Fi start-up: the access point takes the receiver serial number as SSID.
#pragma once

#include <cstddef>
#include <string>

namespace app {

// uci helpers. Values are quoted for the shell, whatever they hold.
int uci_get_option(const char* config, const char* section, const char* option, char* buffer, size_t size);
int uci_set_option(const char* config, const char* section, const char* option, const std::string& value);
int uci_delete_option(const char* config, const char* section, const char* option);
int uci_commit(const char* config);

// 1 when text is non-null and holds only ASCII letters and digits ("" too).
int is_valid_string(const char* text);

// True when the module has a 5 GHz access point ("uci get wireless.AP0_5G").
bool norvel_if_support_5G();

// 5 GHz only, with ssid: -1 (nothing changed) for an SSID that is not
// letters and digits, 0 when nothing needed changing, 1 after a change.
int wifi_2g_to_5g_only(const std::string& ssid);

// Sets up the access point for ssid. Returns 1 when set or already right,
// 0 after a 2.4 GHz change or a refused 5 GHz SSID.
int Init_wifi(const std::string& ssid);

// Thread body: waits for a configuration with an SSID, then Init_wifi.
void wifi_Proc();

}  // namespace app
