#include "web/uci_shell.h"

#include <string>

#include "sys_helpers.h"

int uci_set_option(const char* config, const char* section, const char* option, const char* value) {
    return sys::run_command(std::string("uci set ") + config + "." + section + "." + option + "=" +
                            sys::shell_quote(value));
}

int uci_commit(const char* config) { return sys::run_command(std::string("uci commit ") + config); }
