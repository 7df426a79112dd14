// WebSocket (RFC 6455) server side on top of the connection's buffers:
// the upgrade answer, frame decoding from c->recv and frame encoding into
// c->send. Frames go through the same send queue as every other byte, so
// draining and back-pressure work alike for all connections.
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "net_internal.h"

using namespace lh_net;

namespace {

std::string accept_key(const mg_str& key) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string in(key.ptr, key.len);
    in += guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(in.data(), in.size(), digest, &dlen, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, (int)dlen);
    return std::string((const char*)out, n > 0 ? (size_t)n : 0);
}

bool header_has_token(mg_http_message* hm, const char* name, const char* token) {
    mg_str* v = mg_http_get_header(hm, name);
    if (!v) return false;
    size_t tl = strlen(token);
    for (size_t i = 0; i + tl <= v->len; i++) {
        bool eq = true;
        for (size_t k = 0; k < tl && eq; k++) {
            char a = v->ptr[i + k], b = token[k];
            if (a >= 'A' && a <= 'Z') a = (char)(a + 32);
            eq = a == b;
        }
        if (eq) return true;
    }
    return false;
}

void put_frame_header(mg_connection* c, int op, size_t len) {
    unsigned char h[10];
    size_t n = 0;
    h[n++] = (unsigned char)(0x80 | (op & 0x0f));
    if (len < 126) {
        h[n++] = (unsigned char)len;
    } else if (len < 65536) {
        h[n++] = 126;
        h[n++] = (unsigned char)(len >> 8);
        h[n++] = (unsigned char)len;
    } else {
        h[n++] = 127;
        for (int i = 7; i >= 0; i--) h[n++] = (unsigned char)((uint64_t)len >> (8 * i));
    }
    mg_send(c, h, n);
}

// A protocol violation: answer with a close frame, report, close after it.
void ws_fail(mg_connection* c, unsigned code, const char* why) {
    unsigned char p[2] = {(unsigned char)(code >> 8), (unsigned char)code};
    put_frame_header(c, WEBSOCKET_OP_CLOSE, 2);
    mg_send(c, p, 2);
    proto(c).refuse_input = true;
    c->recv.len = 0;
    c->is_draining = 1;
    call(c, MG_EV_ERROR, (void*)why);
}

}  // namespace

void mg_ws_upgrade(mg_connection* c, mg_http_message* hm, const char* fmt, ...) {
    if (!c || is_closed(c) || c->is_websocket) return;
    mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    mg_str* ver = mg_http_get_header(hm, "Sec-WebSocket-Version");
    if (!key || key->len == 0 || !ver || mg_vcmp(ver, "13") != 0 || mg_vcasecmp(&hm->method, "GET") != 0 ||
        !header_has_token(hm, "Upgrade", "websocket") || !header_has_token(hm, "Connection", "upgrade")) {
        http_refuse(c, 400, "Bad WebSocket upgrade request");
        return;
    }
    mg_printf(c,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: %s\r\n",
              accept_key(*key).c_str());
    if (fmt && *fmt) {
        va_list ap;
        va_start(ap, fmt);
        mg_vprintf(c, fmt, ap);
        va_end(ap);
    }
    mg_send(c, "\r\n", 2);
    c->is_websocket = 1;
    call(c, MG_EV_WS_OPEN, hm);
}

size_t mg_ws_send(mg_connection* c, const void* buf, size_t len, int op) {
    if (!c || is_closed(c) || !c->is_websocket || c->is_closing) return 0;
    put_frame_header(c, op, len);
    if (len) mg_send(c, buf, len);
    return len;
}

void lh_net::ws_on_read(mg_connection* c) {
    ProtoState& ps = proto(c);
    while (!is_closed(c) && c->is_websocket && !ps.refuse_input && c->recv.len >= 2) {
        if (!take_message(c)) return;  // the rest waits for a later turn
        unsigned char* b = c->recv.buf;
        bool fin = b[0] & 0x80;
        int op = b[0] & 0x0f;
        bool masked = b[1] & 0x80;
        uint64_t len = b[1] & 0x7f;
        if (b[0] & 0x70) return ws_fail(c, 1002, "WebSocket: reserved bits set");
        if (!masked) return ws_fail(c, 1002, "WebSocket: unmasked client frame");
        if ((op > 2 && op < 8) || op > 10) return ws_fail(c, 1002, "WebSocket: unknown opcode");
        if (op >= 8 && (!fin || len > 125)) return ws_fail(c, 1002, "WebSocket: bad control frame");
        // The 7-bit code picks the length form; the decoded length is
        // never read as a code again.
        const unsigned code = b[1] & 0x7f;
        const size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
        const size_t hdr = 2 + ext;
        if (c->recv.len < hdr + 4) return;
        if (ext) {
            len = 0;
            for (size_t i = 0; i < ext; i++) len = (len << 8) | b[2 + i];
        }
        if (len > MG_MAX_RECV_SIZE - hdr - 4 || (op == 0 && ps.ws_frag.size() + len > MG_MAX_RECV_SIZE))
            return ws_fail(c, 1009, "WebSocket: message too big");
        size_t total = hdr + 4 + (size_t)len;
        if (c->recv.len < total) return;
        unsigned char* mask = b + hdr;
        unsigned char* data = b + hdr + 4;
        for (size_t i = 0; i < (size_t)len; i++) data[i] ^= mask[i & 3];

        mg_ws_message wm{mg_str{(const char*)data, (size_t)len}, (uint8_t)(b[0] & 0x8f)};
        if (op >= 8) {
            if (op == WEBSOCKET_OP_PING) mg_ws_send(c, data, (size_t)len, WEBSOCKET_OP_PONG);
            if (op == WEBSOCKET_OP_CLOSE) {
                // Echo the close and stop reading; the connection drains.
                if (!c->is_draining) mg_ws_send(c, data, len >= 2 ? 2 : 0, WEBSOCKET_OP_CLOSE);
                ps.refuse_input = true;
                c->is_draining = 1;
            }
            call(c, MG_EV_WS_CTL, &wm);
        } else if (op == WEBSOCKET_OP_CONTINUE) {
            if (!ps.ws_frag_op) return ws_fail(c, 1002, "WebSocket: continuation without a message");
            ps.ws_frag.append((const char*)data, (size_t)len);
            if (fin) {
                std::string msg;
                msg.swap(ps.ws_frag);
                mg_ws_message full{mg_str{msg.data(), msg.size()}, (uint8_t)(0x80 | ps.ws_frag_op)};
                ps.ws_frag_op = 0;
                call(c, MG_EV_WS_MSG, &full);
            }
        } else {
            if (ps.ws_frag_op) return ws_fail(c, 1002, "WebSocket: new message inside a fragmented one");
            if (fin) {
                call(c, MG_EV_WS_MSG, &wm);
            } else {
                ps.ws_frag_op = (uint8_t)op;
                ps.ws_frag.assign((const char*)data, (size_t)len);
            }
        }
        if (is_closed(c)) return;
        if (ps.refuse_input) {
            c->recv.len = 0;
            return;
        }
        if (c->recv.len >= total)
            mg_iobuf_del(&c->recv, 0, total);
        else
            c->recv.len = 0;
    }
}
