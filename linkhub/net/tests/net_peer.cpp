// Test program around the event manager, driven by the Python tests with
// real peers (curl, a WebSocket client, a TLS server).
//
//   lh_net_peer serve <root_dir>     HTTP/WebSocket server on a free loopback
//                                    port; prints "PORT <n>", then one line per
//                                    request ("ROUTE <uri>") and per error.
//   lh_net_peer fetch <url> [<ca>]   GET with mg_http_connect (TLS for https,
//                                    checked against the CA file <ca>, the
//                                    system's store for "system", unchecked
//                                    without); prints "STATUS <code>" and the
//                                    body, or "ERROR <text>" (exit 2).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mg.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

std::string S(const mg_str& s) { return std::string(s.ptr ? s.ptr : "", s.len); }

uint32_t fnv1a(const mg_str& s) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < s.len; i++) h = (h ^ (unsigned char)s.ptr[i]) * 16777619u;
    return h;
}

struct Server {
    std::string root;
};

void route(mg_connection* c, mg_http_message* hm, Server* srv) {
    printf("ROUTE %s\n", S(hm->uri).c_str());
    if (mg_http_match_uri(hm, "/echo")) {
        mg_str* x = mg_http_get_header(hm, "X-Test");
        mg_http_reply(c, 200, "Content-Type: text/plain\r\n", "method=%s uri=%s query=%s len=%zu x=%s\n",
                      S(hm->method).c_str(), S(hm->uri).c_str(), S(hm->query).c_str(), hm->body.len,
                      x ? S(*x).c_str() : "-");
    } else if (mg_http_match_uri(hm, "/form")) {
        // The query names the variables to read and the buffer size.
        char names[256], size_text[16];
        mg_http_get_var(&hm->query, "names", names, sizeof names);
        mg_http_get_var(&hm->query, "size", size_text, sizeof size_text);
        size_t size = size_text[0] ? (size_t)atoi(size_text) : 128;
        std::string out;
        for (char *save = nullptr, *n = strtok_r(names, ",", &save); n; n = strtok_r(nullptr, ",", &save)) {
            std::string dst(size, '\0');
            int rc = mg_http_get_var(&hm->body, n, &dst[0], size);
            out += std::string(n) + " " + std::to_string(rc) + " [" + dst.c_str() + "]\n";
        }
        mg_http_reply(c, 200, "", "%s", out.c_str());
    } else if (mg_http_match_uri(hm, "/upload")) {
        std::string out;
        mg_http_part part;
        for (size_t ofs = 0; (ofs = mg_http_next_multipart(hm->body, ofs, &part)) > 0;) {
            char line[512];
            snprintf(line, sizeof line, "%s|%s|%zu|%08x\n", S(part.name).c_str(), S(part.filename).c_str(),
                     part.body.len, fnv1a(part.body));
            out += line;
        }
        mg_http_reply(c, 200, "", "%s", out.c_str());
    } else if (mg_http_match_uri(hm, "/websocket")) {
        c->label[0] = 'W';
        mg_ws_upgrade(c, hm, nullptr);
    } else if (mg_http_match_uri(hm, "/bulk")) {  // "?n=N": N bytes queued at once
        char n[32] = "0";
        mg_http_get_var(&hm->query, "n", n, sizeof n);
        std::string body(strtoul(n, nullptr, 10), 'b');
        mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", body.size());
        mg_send(c, body.data(), body.size());
    } else if (mg_http_match_uri(hm, "/file")) {
        char path[512];
        mg_http_get_var(&hm->body, "path", path, sizeof path);
        mg_http_serve_opts opts{};
        mg_http_serve_file(c, hm, path, &opts);
    } else {
        mg_http_serve_opts opts{};
        opts.root_dir = srv->root.c_str();
        mg_http_serve_dir(c, hm, &opts);
    }
}

void server_fn(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    auto* srv = static_cast<Server*>(fn_data);
    if (ev == MG_EV_HTTP_MSG) {
        route(c, static_cast<mg_http_message*>(ev_data), srv);
    } else if (ev == MG_EV_WS_MSG) {
        auto* wm = static_cast<mg_ws_message*>(ev_data);
        std::string text = S(wm->data);
        if (text.rfind("push ", 0) == 0) {  // "push N": one binary frame of N bytes
            size_t n = strtoul(text.c_str() + 5, nullptr, 10);
            std::string payload(n, '\0');
            for (size_t i = 0; i < n; i++) payload[i] = (char)(i % 251);
            mg_ws_send(c, payload.data(), payload.size(), WEBSOCKET_OP_BINARY);
        } else {
            mg_ws_send(c, wm->data.ptr, wm->data.len, WEBSOCKET_OP_BINARY);
        }
    } else if (ev == MG_EV_ERROR) {
        printf("ERROR %s\n", static_cast<const char*>(ev_data));
    } else if (ev == MG_EV_CLOSE && c->is_websocket) {
        printf("WSCLOSE\n");
    }
    fflush(stdout);
}

int serve(const char* root) {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    Server srv{root};
    mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", server_fn, &srv);
    if (!l) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    printf("PORT %u\n", mg_ntohs(l->loc.port));
    fflush(stdout);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    while (!g_stop) mg_mgr_poll(&mgr, 50);
    mg_mgr_free(&mgr);
    return 0;
}

struct Fetch {
    const char* url;
    const char* ca;
    bool done = false;
    int rc = 3;
};

void fetch_fn(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    auto* f = static_cast<Fetch*>(fn_data);
    if (ev == MG_EV_CONNECT) {
        if (mg_url_is_ssl(f->url)) {
            const bool system = f->ca && std::strcmp(f->ca, "system") == 0;
            mg_tls_opts opts{system ? nullptr : f->ca, nullptr, system};
            mg_tls_init(c, &opts);
        }
        mg_str host = mg_url_host(f->url);
        mg_printf(c, "GET %s HTTP/1.1\r\nHost: %.*s\r\nConnection: close\r\n\r\n", mg_url_uri(f->url), (int)host.len,
                  host.ptr);
    } else if (ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<mg_http_message*>(ev_data);
        printf("STATUS %d\n%s", mg_http_status(hm), S(hm->body).c_str());
        f->rc = 0;
        f->done = true;
        c->is_draining = 1;
    } else if (ev == MG_EV_ERROR) {
        printf("ERROR %s\n", static_cast<const char*>(ev_data));
        f->rc = 2;
    } else if (ev == MG_EV_CLOSE) {
        f->done = true;
    }
}

int fetch(const char* url, const char* ca) {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    Fetch f{url, ca};
    if (!mg_http_connect(&mgr, url, fetch_fn, &f)) {
        printf("ERROR bad url\n");
        mg_mgr_free(&mgr);
        return 2;
    }
    uint64_t end = mg_millis() + 10000;
    while (!f.done && mg_millis() < end) mg_mgr_poll(&mgr, 50);
    mg_mgr_free(&mgr);
    fflush(stdout);
    return f.rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && !strcmp(argv[1], "serve")) return serve(argv[2]);
    if (argc >= 3 && !strcmp(argv[1], "fetch")) return fetch(argv[2], argc >= 4 ? argv[3] : nullptr);
    fprintf(stderr, "usage: %s serve <root> | fetch <url> [<ca>]\n", argv[0]);
    return 1;
}
