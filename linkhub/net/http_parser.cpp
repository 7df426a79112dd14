// HTTP/1.x message framing on a connection's receive buffer, with Beast's
// parser: requests on server connections, responses on mg_http_connect
// clients. Each complete message goes to the handler as MG_EV_HTTP_MSG with
// views into c->recv, then is removed from it.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>

#include "net_internal.h"

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 16384;

struct Span {
    size_t off = 0, len = 0;
};

// Records where the pieces of one message lie in the receive buffer.
// Offsets, not pointers: the buffer may move as it grows.
template <bool isRequest>
class Framer final : public http::basic_parser<isRequest> {
public:
    const char* base = nullptr;  // c->recv.buf during put()
    size_t avail = 0;            // c->recv.len during put()
    Span method, target;
    Span names[MG_MAX_HTTP_HEADERS], values[MG_MAX_HTTP_HEADERS];
    size_t nfields = 0;
    size_t header_len = 0;
    bool is_chunked = false;
    bool too_large = false;
    bool too_many_fields = false;
    std::string chunks;  // decoded chunked body

    Framer() {
        this->header_limit(kHeaderLimit);
        // boost::none would mean "no limit" but 1.74 compares it as zero.
        this->body_limit(MG_MAX_RECV_SIZE);
        this->eager(true);
    }

private:
    Span span(std::string_view v) const { return Span{(size_t)(v.data() - base), v.size()}; }

    void on_request_impl(http::verb, std::string_view m, std::string_view t, int, error_code&) override {
        method = span(m);
        target = span(t);
    }
    void on_response_impl(int, std::string_view, int, error_code&) override {}
    void on_field_impl(http::field, std::string_view name, std::string_view value, error_code& ec) override {
        if (nfields == MG_MAX_HTTP_HEADERS) {
            too_many_fields = true;
            ec = http::error::header_limit;
            return;
        }
        names[nfields] = span(name);
        values[nfields] = span(value);
        nfields++;
    }
    void on_header_impl(error_code&) override {
        // The whole header is in the buffer now: it ends at the first empty line.
        const char* p = base;
        const char* end = static_cast<const char*>(memmem(p, avail, "\r\n\r\n", 4));
        header_len = end ? (size_t)(end - p) + 4 : 0;
    }
    void on_body_init_impl(const boost::optional<uint64_t>& len, error_code& ec) override {
        is_chunked = this->chunked();
        if (len && *len + header_len > MG_MAX_RECV_SIZE) {
            too_large = true;
            ec = http::error::body_limit;
        }
    }
    size_t on_body_impl(std::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(uint64_t, std::string_view, error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, std::string_view body, error_code& ec) override {
        if (header_len + chunks.size() + body.size() > MG_MAX_RECV_SIZE) {
            too_large = true;
            ec = http::error::body_limit;
            return 0;
        }
        chunks.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace

namespace lh_net {

struct HttpParse {
    bool response;
    Framer<true> req;
    Framer<false> res;
    size_t consumed = 0;
    bool continue_sent = false;
    uint64_t started = mg_millis();  // first byte of this message parsed (header time-out)
    explicit HttpParse(bool is_response) : response(is_response) {}
};

void http_parse_free(HttpParse* p) { delete p; }

static mg_str view(const mg_connection* c, Span s) { return mg_str{(const char*)c->recv.buf + s.off, s.len}; }

// Splits "A B C" (the first line) into three views.
static void first_line(const char* p, size_t n, mg_str out[3]) {
    const char* e = static_cast<const char*>(memchr(p, '\r', n));
    if (!e) e = p + n;
    for (int i = 0; i < 3; i++) {
        while (p < e && *p == ' ') p++;
        const char* s = p;
        while (p < e && (i == 2 || *p != ' ')) p++;
        out[i] = mg_str{s, (size_t)(p - s)};
    }
}

template <bool R>
static void fill(mg_connection* c, HttpParse& h, Framer<R>& f, mg_http_message& hm) {
    hm = mg_http_message{};
    const char* buf = (const char*)c->recv.buf;
    mg_str line[3];
    first_line(buf, f.header_len, line);
    if (R) {
        hm.method = view(c, f.method);
        mg_str t = view(c, f.target);
        const char* q = static_cast<const char*>(memchr(t.ptr, '?', t.len));
        hm.uri = mg_str{t.ptr, q ? (size_t)(q - t.ptr) : t.len};
        hm.query = q ? mg_str{q + 1, (size_t)(t.ptr + t.len - q - 1)} : mg_str{t.ptr + t.len, 0};
        hm.proto = line[2];
    } else {
        hm.method = line[0];
        hm.uri = line[1];
        hm.proto = line[2];
    }
    for (size_t i = 0; i < f.nfields; i++) {
        hm.headers[i].name = view(c, f.names[i]);
        hm.headers[i].value = view(c, f.values[i]);
    }
    hm.head = mg_str{buf, f.header_len};
    hm.message = mg_str{buf, h.consumed};
    if (f.is_chunked)
        hm.body = mg_str{f.chunks.data(), f.chunks.size()};
    else
        hm.body = mg_str{buf + f.header_len, h.consumed - f.header_len};
}

// Delivers the finished message and removes it from the buffer.
template <bool R>
static void deliver(mg_connection* c, HttpParse*& hp, Framer<R>& f) {
    mg_http_message hm;
    fill(c, *hp, f, hm);
    size_t used = hp->consumed;
    // HTTP/1.0 without "Connection: keep-alive", or "Connection: close".
    const bool last = R && !f.keep_alive();
    call(c, MG_EV_HTTP_MSG, &hm);
    if (is_closed(c)) return;
    ProtoState& ps = proto(c);
    if (last && !c->is_websocket) {
        // The answer queued by the handler is the last thing sent; what the
        // client sent after this request is not served.
        ps.refuse_input = true;
        c->is_draining = 1;
        c->recv.len = 0;
    }
    if (c->recv.len >= used)
        mg_iobuf_del(&c->recv, 0, used);
    else
        c->recv.len = 0;
    http_parse_free(ps.http);
    ps.http = nullptr;
    hp = nullptr;
}

template <bool R>
static bool step(mg_connection* c, HttpParse*& hp, Framer<R>& f) {
    f.base = (const char*)c->recv.buf;
    f.avail = c->recv.len;
    error_code ec;
    size_t n = f.put(boost::asio::const_buffer(c->recv.buf + hp->consumed, c->recv.len - hp->consumed), ec);
    hp->consumed += n;
    if (ec == http::error::need_more) return false;
    if (ec) {
        if (R) {
            if (f.too_large || ec == http::error::body_limit)
                http_refuse(c, 413, "Payload Too Large");
            else if (ec == http::error::header_limit || f.too_many_fields)
                http_refuse(c, 431, "Request Header Fields Too Large");
            else
                http_refuse(c, 400, ("Bad Request: " + ec.message()).c_str());
        } else {
            mg_error(c, "HTTP response: %s",
                     f.too_large || ec == http::error::body_limit ? "too large" : ec.message().c_str());
        }
        return false;
    }
    if (R && f.is_header_done() && !f.is_done() && !hp->continue_sent) {
        hp->continue_sent = true;
        mg_http_message hm;
        fill(c, *hp, f, hm);
        mg_str* ex = mg_http_get_header(&hm, "Expect");
        if (ex && mg_vcasecmp(ex, "100-continue") == 0) mg_printf(c, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (f.is_done()) {
        deliver(c, hp, f);
        return true;
    }
    return n > 0;
}

void http_on_read(mg_connection* c) {
    ProtoState& ps = proto(c);
    while (!is_closed(c) && !c->is_websocket && !ps.refuse_input && !file_pending(c)) {
        if (!ps.http) {
            if (c->recv.len == 0) break;
            if (!take_message(c)) break;  // the rest waits for a later turn
            ps.http = new HttpParse(ps.is_response);
        }
        HttpParse*& hp = ps.http;
        if (c->recv.len < hp->consumed) {  // the handler took bytes away: start over
            http_parse_free(hp);
            hp = nullptr;
            continue;
        }
        if (c->recv.len == hp->consumed) break;
        bool more = hp->response ? step(c, hp, hp->res) : step(c, hp, hp->req);
        if (!more) break;
    }
}

bool http_header_overdue(mg_connection* c, uint64_t now, uint64_t limit_ms) {
    HttpParse* h = proto(c).http;
    return h && !h->response && !h->req.is_header_done() && now > h->started && now - h->started >= limit_ms;
}

void http_on_eof(mg_connection* c) {
    ProtoState& ps = proto(c);
    if (!ps.http || !ps.http->response || is_closed(c)) return;
    auto& f = ps.http->res;
    if (!f.is_header_done()) return;
    f.base = (const char*)c->recv.buf;
    f.avail = c->recv.len;
    error_code ec;
    f.put_eof(ec);
    if (!ec && f.is_done()) deliver(c, ps.http, f);
}

void http_refuse(mg_connection* c, int status, const char* why) {
    ProtoState& ps = proto(c);
    mg_http_reply(c, status, "Connection: close\r\n", "%s\n", why);
    ps.refuse_input = true;
    c->recv.len = 0;
    c->is_draining = 1;
    call(c, MG_EV_ERROR, (void*)why);
}

}  // namespace lh_net
