// The body of an HTTP request, kept for work that runs after its handler
// returned (a job on a route lane). An upload's body can be tens of
// megabytes: when the request is all its connection has received (the
// usual case), the connection's receive buffer is handed over, without a
// copy; otherwise (a chunked body, or bytes of a next request behind it)
// the body is copied.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/mg.h"

namespace web {

class HeldBody {
public:
    // Main loop, inside the handler of hm (c's current request).
    static std::shared_ptr<HeldBody> take(mg_connection* c, const mg_http_message* hm);

    ~HeldBody();
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;

    mg_str body() const { return body_; }

private:
    HeldBody() = default;
    unsigned char* owned_ = nullptr;  // the connection's former receive buffer (malloc'ed)
    std::string copy_;
    mg_str body_{nullptr, 0};
};

}  // namespace web
