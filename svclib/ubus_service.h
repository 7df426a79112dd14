// The module's power-off and OTA hand-off over the message bus: the shared
// bus connection and the three requests ("ril"/"ril_request",
// "router"/"router_poweroff", "ota"/"download").
//
// Each request blocks its caller for up to its time-out (30 s, OTA 60 s).
// The shared connection is not locked: one thread uses it (in linkhub the
// command layer's job worker, which runs power_off); upgrade_through_sd
// opens a connection of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The shared bus connection. The command-line back-end opens a connection
// per call, so this handle only tells one connection's life from the next.
struct ubus_context {
    unsigned generation;  // 1 for the first connection, then 2, ...
};

// Set once the bus event loop is initialised.
extern std::atomic<uint8_t> gUbusInitialized;

// Initialises the event loop: 1 on success (and sets gUbusInitialized).
int NorvelUbusInit();
// The shared connection, made on first use; nullptr when it cannot be had.
ubus_context* NorvelGetUbusCtx();
// Frees the shared connection and ends the event loop; the next
// NorvelGetUbusCtx starts a new connection.
void NorvelUbusDeinit();

// Builds the radio request message for request number `request` with an
// argument of arg_len bytes; 0 on success.
int rilutil_makeRequestBlob(std::string* blob, int request, const void* arg, size_t arg_len);

// Switches the modem's radio off: 1 on success, 0 on failure.
int cp_down();
// Switches the module off (radio first, then the router): 1 when the
// power-off was accepted, else 0. A failed radio request never asks the
// router.
int power_off();
// Hands the image at path to the OTA service: 0 accepted, -1 bus or
// service failure, -2 the file cannot be examined.
int upgrade_through_sd(const char* path);
