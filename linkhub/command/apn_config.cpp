// The mobile-data APN in the system configuration (uci package wan_default).
#include <cstring>
#include <string>

#include "dev_commands.h"
#include "sys_helpers.h"
#include "sys_seam.h"

namespace {
void uci_set(const char* option, const std::string& value) {
    // values come from the board: always one quoted shell word
    sys::run_command(std::string("uci set wan_default.default.") + option + "=" + sys::shell_quote(value));
}
}  // namespace

void apn_set(const SysInfoConfig& cfg) {
    const char* auth = cfg.apn_auth == 1 ? "PAP" : cfg.apn_auth == 2 ? "CHAP" : "NONE";
    std::string apn(cfg.apn, strnlen(cfg.apn, sizeof cfg.apn));
    uci_set("apn", apn);
    uci_set("lte_apn", apn);
    uci_set("usr_4g", std::string(cfg.apn_user, strnlen(cfg.apn_user, sizeof cfg.apn_user)));
    uci_set("pswd_4g", std::string(cfg.apn_pass, strnlen(cfg.apn_pass, sizeof cfg.apn_pass)));
    uci_set("authtype_4g", auth);
    uci_set("authtype_2g3g", auth);
    uci_set("auto_apn", "0");
    sys::run_command("uci commit wan_default");
}
