// Fuzz target: a web client's bytes into the event manager's HTTP server
// (request framing and parsing, keep-alive, chunked bodies, the upgrade
// request) and the helpers a handler runs on the parsed message.
#include "net_loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_net::Server server;
    server.run(nullptr, 0, data, size);
    return 0;
}
