// The module's platform services as svclib sees them: the configuration
// store (uci) and the message bus (ubus). One small interface, so a direct
// library back-end (libuci, libubus) can replace the command-line one in a
// device build without touching the callers.
//
// The back-end in place is the command-line one (CliBusClient), which runs
// the device's `uci` and `ubus` clients through the system seam
// (common/sys_seam.h); tests replace the seam, not this interface.
#pragma once

#include <string>

namespace svc {

class BusClient {
public:
    virtual ~BusClient() = default;

    // uci. key: "package.section" (value: the section's type) or
    // "package.section.option". found: false when the key does not exist.
    virtual std::string uci_get(const std::string& key, bool* found) = 0;
    // Each returns 0 on success, nonzero otherwise. Values may hold any
    // byte but NUL; keys are checked (letters, digits, '_', '-', '.', '@',
    // '[', ']') and a bad key fails without running anything.
    virtual int uci_set(const std::string& key, const std::string& value) = 0;
    virtual int uci_delete(const std::string& key) = 0;
    virtual int uci_commit(const std::string& package) = 0;
    // "package.section=type" and "package.section.option='value'" lines in
    // the package's order; ok: false when the package cannot be read.
    virtual std::string uci_show(const std::string& package, bool* ok) = 0;

    // ubus. 0 when the object exists, else a ubus status (4: not found).
    virtual int ubus_lookup(const std::string& object) = 0;
    // Invokes object.method with a JSON message; returns the ubus status
    // (0 success). reply (if given) receives the JSON reply.
    virtual int ubus_invoke(const std::string& object, const std::string& method, const std::string& message,
                            std::string* reply, int timeout_ms) = 0;
};

// Through the device's `uci` and `ubus` command-line clients.
class CliBusClient final : public BusClient {
public:
    std::string uci_get(const std::string& key, bool* found) override;
    int uci_set(const std::string& key, const std::string& value) override;
    int uci_delete(const std::string& key) override;
    int uci_commit(const std::string& package) override;
    std::string uci_show(const std::string& package, bool* ok) override;
    int ubus_lookup(const std::string& object) override;
    int ubus_invoke(const std::string& object, const std::string& method, const std::string& message,
                    std::string* reply, int timeout_ms) override;
};

// The back-end in place.
BusClient& bus();

// True when key is a plain uci/ubus name (see BusClient).
bool bus_name_ok(const std::string& key);

// ubus status codes the callers look at.
constexpr int UBUS_STATUS_OK = 0;
constexpr int UBUS_STATUS_INVALID_ARGUMENT = 2;
constexpr int UBUS_STATUS_NOT_FOUND = 4;
constexpr int UBUS_STATUS_UNKNOWN_ERROR = 9;

}  // namespace svc
