// The routes of the port-80 listener, one file per group; web_api.cpp holds
// the route table that dispatches to them. Every route runs on the main
// loop inside fn_POST and answers (or arranges its answer) before it
// returns.
#pragma once

#include <cstddef>
#include <string>

struct mg_connection;
struct mg_http_message;

namespace web {

// A body variable of an URL-encoded form into buf (size bytes, always
// terminated): the getter's result (length; 0 empty; -1 absent; -3 cut).
// The query string is never looked at.
int form_var(const mg_http_message* hm, const char* name, char* buf, size_t size);

// text made safe inside a JSON string: quote, backslash and control bytes
// escaped; CR, LF and tab too unless keep_breaks (the page reads the line
// breaks of a mountpoint list as they come); everything else unchanged.
std::string json_text(const char* text, bool keep_breaks = true);

// routes_system.cpp
void route_shell(mg_connection* c, mg_http_message* hm);
void route_downloadFile(mg_connection* c, mg_http_message* hm);
void route_toRinex(mg_connection* c, mg_http_message* hm);

// routes_mount.cpp
void route_getMount(mg_connection* c, mg_http_message* hm);

// routes_modem.cpp
void route_setApnAuthType(mg_connection* c, mg_http_message* hm);
void route_getApnAuthType(mg_connection* c, mg_http_message* hm);
void route_getimei(mg_connection* c, mg_http_message* hm);
void route_getnetworkinfo(mg_connection* c, mg_http_message* hm);

// routes_forward.cpp
void route_visitTrimbleWeb(mg_connection* c, mg_http_message* hm);
void route_setsharenetwork(mg_connection* c, mg_http_message* hm);

// routes_upload.cpp
void route_upDataOEM(mg_connection* c, mg_http_message* hm);
void route_upDataFirmware(mg_connection* c, mg_http_message* hm);
void route_upDataOTAFirmware(mg_connection* c, mg_http_message* hm);

// routes_admin.cpp: the administrator password and the page's login
void route_setAdminPassword(mg_connection* c, mg_http_message* hm);
void route_login(mg_connection* c, mg_http_message* hm);
void route_logout(mg_connection* c, mg_http_message* hm);
void route_getAdminState(mg_connection* c, mg_http_message* hm);

}  // namespace web
