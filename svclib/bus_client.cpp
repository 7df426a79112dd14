#include "bus_client.h"

#include <cctype>

#include "sys_helpers.h"
#include "sys_seam.h"

namespace svc {

namespace {

// Output of `uci get` without its final line feed.
std::string chomp(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

constexpr size_t kMaxShow = 256 * 1024;
constexpr size_t kMaxReply = 256 * 1024;

}  // namespace

bool bus_name_ok(const std::string& key) {
    if (key.empty() || key.size() > 200) return false;
    for (unsigned char c : key)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '@' || c == '[' || c == ']')) return false;
    return true;
}

std::string CliBusClient::uci_get(const std::string& key, bool* found) {
    if (!bus_name_ok(key)) {
        if (found) *found = false;
        return {};
    }
    int status = -1;
    std::string out = sys::read_command("uci -q get " + key, 4096, &status);
    if (found) *found = status == 0;
    return status == 0 ? chomp(out) : std::string();
}

int CliBusClient::uci_set(const std::string& key, const std::string& value) {
    if (!bus_name_ok(key)) return -1;
    return sys::run_command("uci set " + key + "=" + sys::shell_quote(value));
}

int CliBusClient::uci_delete(const std::string& key) {
    if (!bus_name_ok(key)) return -1;
    return sys::run_command("uci -q delete " + key);
}

int CliBusClient::uci_commit(const std::string& package) {
    if (!bus_name_ok(package)) return -1;
    return sys::run_command("uci commit " + package);
}

std::string CliBusClient::uci_show(const std::string& package, bool* ok) {
    if (!bus_name_ok(package)) {
        if (ok) *ok = false;
        return {};
    }
    int status = -1;
    std::string out = sys::read_command("uci -q show " + package, kMaxShow, &status);
    if (ok) *ok = status == 0;
    return out;
}

int CliBusClient::ubus_lookup(const std::string& object) {
    if (!bus_name_ok(object)) return UBUS_STATUS_INVALID_ARGUMENT;
    int status = -1;
    std::string out = sys::read_command("ubus list " + object, 4096, &status);
    if (status != 0 || out.empty()) return UBUS_STATUS_NOT_FOUND;
    return UBUS_STATUS_OK;
}

constexpr unsigned kBusGraceMs = 10000;

int CliBusClient::ubus_invoke(const std::string& object, const std::string& method, const std::string& message,
                              std::string* reply, int timeout_ms) {
    if (!bus_name_ok(object) || !bus_name_ok(method)) return UBUS_STATUS_INVALID_ARGUMENT;
    int seconds = timeout_ms <= 0 ? 1 : (timeout_ms + 999) / 1000;
    std::string cmd = "ubus -t " + std::to_string(seconds) + " call " + object + " " + method + " " +
                      sys::shell_quote(message.empty() ? "{}" : message);
    int status = -1;
    // ubus gives up after its own -t; the command's deadline is later, so
    // only a client that hangs past it is killed.
    const unsigned deadline_ms = static_cast<unsigned>(seconds) * 1000u + kBusGraceMs;
    std::string out = sys::read_command(cmd, kMaxReply, &status, deadline_ms);
    if (reply) *reply = out;
    return status < 0 ? UBUS_STATUS_UNKNOWN_ERROR : status;
}

BusClient& bus() {
    static CliBusClient cli;
    return cli;
}

}  // namespace svc
