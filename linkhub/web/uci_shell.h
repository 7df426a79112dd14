// The uci command line for settings of the module's uci packages. Values
// are quoted as one shell word, so any text (quotes, semicolons) arrives
// as it stands.
#pragma once

// "uci set <config>.<section>.<option>='<value>'"; the command's status.
int uci_set_option(const char* config, const char* section, const char* option, const char* value);
// "uci commit <config>"; the command's status.
int uci_commit(const char* config);
