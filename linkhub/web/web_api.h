// The HTTP/WebSocket listener's handler on port 80.
#pragma once

struct mg_connection;
struct mg_mgr;

constexpr const char* kHttpListenUrl = "ws://0.0.0.0:80";
constexpr const char* kWebRootDir = "/WEBSERVER/www";

// Listener handler: registers the link timers when the listener opens,
// routes HTTP requests (no route: static files from kWebRootDir) and
// passes every WebSocket message to the board.
void fn_POST(mg_connection* c, int ev, void* ev_data, void* fn_data);

// The periodic timers that drive the links and the WebSocket push, in
// their fixed order; registered once, when the listener opens.
void register_link_timers(mg_mgr* mgr);
