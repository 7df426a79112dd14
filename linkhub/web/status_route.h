// "/api/status": one read-only JSON snapshot of what the web page shows
// (NTRIP client, link slots, caster upload, module, SD card, alarms), built
// from the records linkhub keeps; nothing is queried at request time.
#pragma once

#include <string>

struct mg_connection;
struct mg_http_message;

// The JSON body for the monotonic time now_ms (moves the correction history
// up to that second first).
std::string build_status_json(long long now_ms);

void route_status(mg_connection* c, mg_http_message* hm);
