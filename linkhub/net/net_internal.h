// Internal glue between the event manager's modules (not for callers).
// Plain types only: the manager (mgr_core.h) owns sockets; the protocol
// modules (HTTP, WebSocket, files, TLS) work on the connection's buffers.
#pragma once

#include <cstdint>
#include <string>

#include "mg.h"

namespace lh_net {

struct HttpParse;  // http_parser.cpp
void http_parse_free(HttpParse* p);
struct TlsConn;  // tls_client.cpp

// Per-connection state of the protocol layers.
struct ProtoState {
    HttpParse* http = nullptr;    // message being parsed (HTTP connections)
    bool is_response = false;     // parses responses (mg_http_connect)
    std::string ws_frag;          // WebSocket message being reassembled
    uint8_t ws_frag_op = 0;       // its opcode; 0 when none
    int file_fd = -1;             // file being streamed into the send buffer
    uint64_t file_left = 0;       // its bytes not yet queued
    bool refuse_input = false;    // after an error reply, a closing request or a close frame:
                                  // discard input, close after the reply
    bool input_deferred = false;  // the per-turn budget stopped parsing: c->recv holds
                                  // messages that the next turn hands on
    ProtoState() = default;
    ProtoState(const ProtoState&) = delete;
    ProtoState& operator=(const ProtoState&) = delete;
    ~ProtoState();
};

ProtoState& proto(mg_connection* c);
bool is_closed(const mg_connection* c);
// Calls the connection's handler, unless it has been closed.
void call(mg_connection* c, int ev, void* ev_data);

// Per-turn budget of the protocol layers: true when one more message may
// go to the handler in this turn. False (output over kOutputPauseBytes, or
// kMessagesPerTurn handed on already) marks the rest of c->recv deferred:
// the manager runs the protocol layer again in a later turn.
bool take_message(mg_connection* c);

// True while an accepted HTTP connection holds part of a request header
// that has been waiting longer than limit_ms (checked by the manager).
bool http_header_overdue(mg_connection* c, uint64_t now, uint64_t limit_ms);

// Protocol hooks the manager calls after new bytes arrived in c->recv.
void http_on_read(mg_connection* c);
void http_on_eof(mg_connection* c);  // a response without length ends at EOF
void ws_on_read(mg_connection* c);

// Answers an HTTP error, reports it and closes after the answer is sent.
void http_refuse(mg_connection* c, int status, const char* why);

// Static file streaming: tops up c->send from the open file.
void file_refill(mg_connection* c);
void file_close(mg_connection* c);
bool file_pending(mg_connection* c);

// TLS client (OpenSSL on the connection's non-blocking socket).
enum TlsIo { TLS_DONE = 0, TLS_WANT_READ = -1, TLS_WANT_WRITE = -2, TLS_FAIL = -3, TLS_EOF = -4 };

// How a connected stream moves bytes: the plain socket, or TLS over it.
// read/write return the bytes moved (> 0) or IO_WANT_READ / IO_WANT_WRITE
// (try again once the socket is readable / writable; TLS may need either
// for either), IO_EOF (the peer ended its side; reads only) or IO_FAIL
// (*err says why). handshake() is IO_DONE at once for plain sockets.
enum IoResult {
    IO_DONE = TLS_DONE,
    IO_WANT_READ = TLS_WANT_READ,
    IO_WANT_WRITE = TLS_WANT_WRITE,
    IO_FAIL = TLS_FAIL,
    IO_EOF = TLS_EOF
};
class Transport {
public:
    virtual ~Transport() = default;
    virtual int handshake(std::string* err) = 0;
    virtual long read(void* buf, size_t len, std::string* err) = 0;
    virtual long write(const void* buf, size_t len, std::string* err) = 0;
    virtual bool is_tls() const = 0;
};
// Plain: the caller keeps owning fd. TLS: nullptr and *err on failure.
Transport* plain_transport(int fd);
Transport* tls_transport(int fd, const mg_tls_opts* opts, const std::string& host, std::string* err);

TlsConn* tls_new(int fd, const mg_tls_opts* opts, const std::string& host, std::string* err);
void tls_free(TlsConn* t);
int tls_handshake(TlsConn* t, std::string* err);                            // TLS_DONE or TLS_WANT_* / TLS_FAIL
long tls_read(TlsConn* t, void* buf, size_t len, std::string* err);         // >0 bytes, or TLS_*
long tls_write(TlsConn* t, const void* buf, size_t len, std::string* err);  // >0 bytes, or TLS_*

// Appends printf-formatted text to an iobuf; returns the bytes added.
size_t iobuf_vprintf(mg_iobuf* io, const char* fmt, va_list ap);

}  // namespace lh_net
