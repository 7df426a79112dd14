// Fuzz target: WebSocket frames from a web client. Each input follows a
// valid upgrade request on a fresh connection, so every byte is read as
// frames (lengths, masks, fragments, control frames).
#include "net_loopback.h"

namespace {
const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_net::Server server;
    server.run(kUpgrade, sizeof kUpgrade - 1, data, size);
    return 0;
}
