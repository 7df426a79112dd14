#include "app_config.h"

namespace app {

ConfigCopy SysInfoConfig_file;

int ConfigCopy::reload(const char* path) {
    SysInfoConfig fresh{};
    if (deserialize_SysInfoConfig(&fresh, path, kAppConfigBytes, "open file error") != 0) return -1;
    fresh.SERIAL[sizeof fresh.SERIAL - 1] = '\0';
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = fresh;
    return 0;
}

std::string ConfigCopy::ssid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(record_.SERIAL);
}

unsigned char ConfigCopy::ssid_first_byte() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned char>(record_.SERIAL[0]);
}

}  // namespace app
