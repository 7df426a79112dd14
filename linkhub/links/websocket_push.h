// The WebSocket bridge's board-to-client half: the raw receive stream goes
// to every WebSocket client as binary frames, from one shared cursor
// (USARTINFO_OUT_WS), so a client that connects late gets only new data.
#pragma once

#include <cstddef>

struct mg_connection;

// Period of the push timer. The receive ring holds 20448 bytes, 444 ms of a
// full 460800-baud stream, so the push must come round well within that.
constexpr unsigned kWebsocketPushPeriodMs = 100;

// A client whose unsent frames pile up past this is closed with a log line
// rather than letting its queue eat the module's memory.
constexpr size_t kWebsocketMaxBacklog = 4 * 1024 * 1024;

// Timer callback (arg: the event manager): pushes new receive-ring bytes
// to the WebSocket clients.
void timer_websocket_fn(void* arg);
// The push has nothing to do (mg_timer_idle_when): no client, or nothing new.
bool timer_websocket_idle(void* arg);

// Sends what arrived since the last push to c and every later connection.
void ProcessWebsocketData_Send(mg_connection* c);

// One frame to c if it is an accepted WebSocket connection.
void send_websocket_data(mg_connection* c, const void* bytes, size_t length, int opcode);
