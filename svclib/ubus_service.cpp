#include "ubus_service.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "bus_client.h"
#include "json_lite.h"
#include "svc_log.h"

std::atomic<uint8_t> gUbusInitialized{0};

namespace {

constexpr int kRilRequestRadioPower = 23;
constexpr int kRilTimeoutMs = 30000;
constexpr int kRouterTimeoutMs = 30000;
constexpr int kOtaTimeoutMs = 60000;

ubus_context g_ctx{0};
bool g_connected = false;
unsigned g_generation = 0;

}  // namespace

int NorvelUbusInit() {
    gUbusInitialized = 1;
    return 1;
}

ubus_context* NorvelGetUbusCtx() {
    if (!gUbusInitialized && !NorvelUbusInit()) return nullptr;
    if (!g_connected) {
        g_ctx.generation = ++g_generation;
        g_connected = true;
    }
    return &g_ctx;
}

void NorvelUbusDeinit() {
    g_connected = false;
    g_ctx.generation = 0;
    gUbusInitialized = 0;
}

int rilutil_makeRequestBlob(std::string* blob, int request, const void* arg, size_t arg_len) {
    if (!blob || (arg_len && !arg) || arg_len > 256) return -1;
    static const char kHex[] = "0123456789abcdef";
    std::string data;
    const auto* p = static_cast<const unsigned char*>(arg);
    for (size_t i = 0; i < arg_len; ++i) {
        data += kHex[p[i] >> 4];
        data += kHex[p[i] & 15];
    }
    *blob = "{\"request\":" + std::to_string(request) + ",\"data\":" + svc::json::quote(data) + "}";
    return 0;
}

int cp_down() {
    if (!NorvelGetUbusCtx()) return 0;
    std::string blob;
    int32_t off = 0;
    if (rilutil_makeRequestBlob(&blob, kRilRequestRadioPower, &off, sizeof off) != 0) return 0;
    svc::BusClient& b = svc::bus();
    if (b.ubus_lookup("ril") != svc::UBUS_STATUS_OK) {
        svc::nv_log("ERR_SERVICE_NOT_FOUND\n");
        return 0;
    }
    return b.ubus_invoke("ril", "ril_request", blob, nullptr, kRilTimeoutMs) == 0 ? 1 : 0;
}

int power_off() {
    if (!cp_down()) {
        std::fputs("Failed to make cp down\n", stderr);
        return 0;
    }
    if (!NorvelGetUbusCtx()) return 0;
    svc::BusClient& b = svc::bus();
    if (b.ubus_lookup("router") != svc::UBUS_STATUS_OK) {
        svc::nv_log("ERR_SERVICE_NOT_FOUND\n");
        return 0;
    }
    if (b.ubus_invoke("router", "router_poweroff", "{}", nullptr, kRouterTimeoutMs) != 0) return 0;
    NorvelUbusDeinit();
    return 1;
}

int upgrade_through_sd(const char* path) {
    struct stat st {};
    if (!path || stat(path, &st) != 0) return -2;
    svc::nv_log_init();
    svc::nv_log("\n %s, file_size=%d", "get_pkg_size", static_cast<int>(st.st_size));
    // A connection of its own (the command-line client connects per call).
    svc::BusClient& b = svc::bus();
    std::string msg = std::string("{\"type\":2,\"size\":") +
                      std::to_string(static_cast<unsigned long long>(st.st_size)) +
                      ",\"url\":" + svc::json::quote(path) + ",\"username\":\"\",\"password\":\"\",\"sync\":1}";
    if (b.ubus_lookup("ota") != svc::UBUS_STATUS_OK) {
        svc::nv_log("ERR_SERVICE_NOT_FOUND\n");
        return -1;
    }
    svc::nv_log("\n %s, upgrade_through_sd(): Please wait 20s,this module will reboot", "upgrade_through_sd");
    if (b.ubus_invoke("ota", "download", msg, nullptr, kOtaTimeoutMs) == 0) return 0;
    svc::nv_log("%s, ubus_invoke OTA failed \n", "upgrade_through_sd");
    return -1;
}
