// app's private copy of the configuration image (/usrdata/config.ini). Only
// the receiver serial number is used: it is the Wi-Fi SSID.
#pragma once

#include <mutex>
#include <string>

#include "sysinfo_config.h"

namespace app {

constexpr const char* kConfigPath = "/usrdata/config.ini";
constexpr size_t kAppConfigBytes = 4936;  // app reads only this much of the image

class ConfigCopy {
public:
    // Reads the file into a fresh zeroed record (a short file leaves the
    // rest zero; the SSID always ends within its 16 bytes) and takes it as
    // the copy. Returns 0, or -1 after perror("open file error").
    int reload(const char* path = kConfigPath);

    std::string ssid() const;
    unsigned char ssid_first_byte() const;

private:
    mutable std::mutex mutex_;
    SysInfoConfig record_{};
};

// Written by the Wi-Fi start-up thread, read by the network check thread.
extern ConfigCopy SysInfoConfig_file;

}  // namespace app
