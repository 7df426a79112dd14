// Shared driver of the event-manager fuzz targets: a real manager with an
// HTTP listener on 127.0.0.1, and one loopback client per input that sends
// the bytes, closes its sending side, reads every answer and waits until
// the server side is gone. The handler exercises what a web handler does
// with a request: header look-up, form variables of the query and body,
// multipart iteration, URI patterns, and the WebSocket upgrade on "/ws"
// (then every data message is echoed).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mg.h"

namespace fuzz_net {

// Reads every byte of s, so a view past its end shows up under ASan.
inline unsigned touch(mg_str s) {
    unsigned sum = 0;
    for (size_t i = 0; i < s.len; ++i) sum += static_cast<unsigned char>(s.ptr[i]);
    return sum;
}

// The body's helpers on an exact-size copy, so reading past it is caught.
inline void use_body(mg_str body) {
    std::unique_ptr<char[]> copy(new char[body.len ? body.len : 1]);
    if (body.len) std::memcpy(copy.get(), body.ptr, body.len);
    mg_str b{copy.get(), body.len};
    char v[32];
    mg_http_get_var(&b, "name", v, sizeof v);
    mg_http_part part;
    size_t ofs = 0;
    for (size_t n = 0; (ofs = mg_http_next_multipart(b, ofs, &part)) > 0; ++n) {
        if (n > b.len) std::abort();  // iteration that makes no progress
        touch(part.name);
        touch(part.filename);
        touch(part.body);
    }
}

inline void handler(mg_connection* c, int ev, void* ev_data, void*) {
    if (ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<mg_http_message*>(ev_data);
        touch(hm->method);
        touch(hm->uri);
        touch(hm->query);
        touch(hm->proto);
        touch(hm->head);
        for (const auto& h : hm->headers) {
            if (h.name.len == 0) break;
            touch(h.name);
            touch(h.value);
        }
        mg_http_get_header(hm, "Content-Type");
        char v[32];
        mg_http_get_var(&hm->query, "a", v, sizeof v);
        use_body(hm->body);
        if (mg_http_match_uri(hm, "/ws")) {
            mg_ws_upgrade(c, hm, nullptr);
        } else {
            mg_http_reply(c, mg_http_match_uri(hm, "/api/#") ? 200 : 404, "", "%zu\n", hm->body.len);
        }
    } else if (ev == MG_EV_WS_MSG || ev == MG_EV_WS_CTL) {
        auto* wm = static_cast<mg_ws_message*>(ev_data);
        touch(wm->data);
        if (ev == MG_EV_WS_MSG) mg_ws_send(c, wm->data.ptr, wm->data.len, WEBSOCKET_OP_TEXT);
    }
}

struct Server {
    mg_mgr mgr{};
    sockaddr_in addr{};

    Server() {
        mg_mgr_init(&mgr);
        mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", handler, nullptr);
        if (!l) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
            std::abort();
        }
        addr.sin_family = AF_INET;
        addr.sin_port = l->loc.port;  // network byte order already
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    bool only_listener() const { return mgr.conns && !mgr.conns->next; }

    // One client: prefix then data, then end of sending; reads answers
    // until the server closes, and polls until its side is gone.
    void run(const void* prefix, size_t plen, const uint8_t* data, size_t size) {
        // Non-blocking connect: libFuzzer's timer signal must not break it.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
            std::perror("loopback connect");
            std::abort();
        }
        for (;;) {
            pollfd pfd{fd, POLLOUT, 0};
            int r = ::poll(&pfd, 1, 1000);
            if (r > 0) break;
            if (r < 0 && errno == EINTR) continue;
            std::fprintf(stderr, "loopback connect does not complete\n");
            std::abort();
        }
        const uint8_t* parts[2] = {static_cast<const uint8_t*>(prefix), data};
        size_t lens[2] = {plen, size};
        int part = 0;
        size_t sent = 0;
        bool shut = false;
        char buf[65536];
        for (;;) {
            while (fd >= 0 && part < 2) {
                if (sent == lens[part]) {
                    ++part;
                    sent = 0;
                    continue;
                }
                ssize_t w = send(fd, parts[part] + sent, lens[part] - sent, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += static_cast<size_t>(w);
            }
            if (fd >= 0 && part == 2 && !shut) {
                shutdown(fd, SHUT_WR);
                shut = true;
            }
            mg_mgr_poll(&mgr, 1);
            if (fd >= 0) {
                ssize_t r;
                while ((r = recv(fd, buf, sizeof buf, 0)) > 0) {}
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd < 0 && only_listener()) break;
        }
    }
};

}  // namespace fuzz_net
