// A test tool (never installed on the module): runs svclib's calls named
// on its command line, in order, in one process, through the real system
// seam, so the system tests can drive the library against the sandbox's
// uci and ubus stand-ins. Calls are separated by "--"; each prints
// "<name>=<result>" (and what it read) on stdout.
//
//   svc_probe channel 12 0 0 -- restore
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys_seam.h"
#include "ubus_service.h"
#include "wifi_control.h"

namespace {

int num(const std::vector<std::string>& a, size_t i) { return i < a.size() ? std::atoi(a[i].c_str()) : 0; }
const char* str(const std::vector<std::string>& a, size_t i) { return i < a.size() ? a[i].c_str() : nullptr; }

int run(const std::vector<std::string>& a) {
    const std::string& f = a[0];
    if (f == "mode") return get_wifi_mode();
    if (f == "set_mode") return set_wifi_mode(num(a, 1));
    if (f == "support5g") return norvel_if_support_5G();
    if (f == "sta_connect") return sta_connect(str(a, 1), str(a, 2));
    if (f == "sta_cfg") {
        char s[WIFI_SSID_BUF] = {}, k[WIFI_KEY_BUF] = {};
        int r = get_sta_cfg(s, k);
        std::printf("ssid:%s\nkey:%s\n", s, k);
        return r;
    }
    if (f == "sta_status") {
        int st = -1;
        int r = get_sta_status(&st);
        std::printf("state:%d\n", st);
        return r;
    }
    if (f == "channel") return set_channel_plus(num(a, 1), num(a, 2), num(a, 3));
    if (f == "band") return set_band_plus(num(a, 1), num(a, 2), num(a, 3));
    if (f == "ssid") return set_ssid_plus(str(a, 1), num(a, 2), num(a, 3));
    if (f == "auth") return set_auth_plus(str(a, 1), num(a, 2), num(a, 3), num(a, 4), num(a, 5));
    if (f == "get_channel") {
        int ch = -1;
        int r = get_channel_plus(&ch, num(a, 1), num(a, 2));
        std::printf("channel:%d\n", ch);
        return r;
    }
    if (f == "restore") return restore_wifi();
    if (f == "power_off") return power_off();
    if (f == "ota") return upgrade_through_sd(str(a, 1));
    std::fprintf(stderr, "unknown call %s\n", f.c_str());
    return -100;
}

}  // namespace

int main(int argc, char** argv) {
    sys::use_real_system();  // run by the system tests inside the sandbox only
    std::vector<std::string> call;
    for (int i = 1; i <= argc; ++i) {
        if (i == argc || std::string(argv[i]) == "--") {
            if (!call.empty()) {
                int r = run(call);
                std::printf("%s=%d\n", call[0].c_str(), r);
                std::fflush(stdout);
            }
            call.clear();
        } else {
            call.push_back(argv[i]);
        }
    }
    return 0;
}
