// The Wi-Fi routes of the web API: set the access point's channel and apply
// the pending settings, set the Wi-Fi mode with its parameters, report the
// current settings. Handlers of fn_POST (main thread); each answers every
// request it gets.
#pragma once

#include <cstddef>

struct mg_connection;
struct mg_http_message;

// "/api/setwifichannel": "channel" on AP0 (two-access-point mode included),
// 2.4 GHz; on success restore_wifi() applies it with the pending settings.
void route_setwifichannel(mg_connection* c, mg_http_message* hm);

// "/api/setWifi" and its spellings: "type" "ap", "sta" or "ap+sta" (or in
// capitals) with the access point's and/or the station's variables.
void route_setWifi(mg_connection* c, mg_http_message* hm);

// "/api/getWifi": the settings as wifi_info_read() finds them, in the form
// of the mode ("ap", "ap+sta", "sta").
void route_getWifi(mg_connection* c, mg_http_message* hm);
