#include "web/held_body.h"

#include <cstdlib>
#include <new>

namespace web {

std::shared_ptr<HeldBody> HeldBody::take(mg_connection* c, const mg_http_message* hm) {
    std::shared_ptr<HeldBody> h(new (std::nothrow) HeldBody);
    if (!h) return nullptr;
    const unsigned char* start = c->recv.buf;
    const char* b = hm->body.ptr;
    const bool inside = start && b && b >= reinterpret_cast<const char*>(start) &&
                        b + hm->body.len <= reinterpret_cast<const char*>(start) + c->recv.len;
    const bool whole = hm->message.ptr == reinterpret_cast<const char*>(start) && hm->message.len == c->recv.len;
    if (inside && whole) {
        // The event manager removes the request from an empty buffer as a
        // no-op, and allocates a new one for what comes next.
        h->owned_ = c->recv.buf;
        h->body_ = hm->body;
        c->recv.buf = nullptr;
        c->recv.size = c->recv.len = 0;
        return h;
    }
    try {
        h->copy_.assign(hm->body.ptr ? hm->body.ptr : "", hm->body.len);
    } catch (...) {
        return nullptr;
    }
    h->body_ = mg_str{h->copy_.data(), h->copy_.size()};
    return h;
}

HeldBody::~HeldBody() { std::free(owned_); }

}  // namespace web
