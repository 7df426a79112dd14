// linkhub's event manager: one single-threaded poll loop that owns every
// socket, listener and timer of the daemon.
//
// The interface follows the well-known embedded event-manager style
// (version 7): a manager, a list of connections with byte buffers, event
// handlers called with (connection, event, event data, handler data), and
// repeating timers. Only plain C++ types appear here; the implementation
// (Boost.Asio, Boost.Beast, OpenSSL) stays in linkhub/net/*.cpp.
//
// Threading: every function here must be called on the thread that calls
// mg_mgr_poll(), except mg_wakeup(), mg_millis() and writing into the fd
// returned by mg_mkpipe(), which are safe from any thread.
//
// Errors: nothing here throws. Failures come back as a NULL/false/negative
// result or as an MG_EV_ERROR event (text in ev_data) followed by
// MG_EV_CLOSE.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

// ---------------------------------------------------------------- strings

// A view of bytes that the callee does not own; not NUL-terminated.
struct mg_str {
    const char* ptr;
    size_t len;
    std::string_view view() const { return ptr ? std::string_view(ptr, len) : std::string_view(); }
};

mg_str mg_str_s(const char* s);                     // view of a C string (NULL gives empty)
mg_str mg_str_n(const char* s, size_t n);           // view of n bytes
int mg_vcmp(const mg_str* s, const char* str);      // 0 when equal (byte exact)
int mg_vcasecmp(const mg_str* s, const char* str);  // 0 when equal ignoring ASCII case
int mg_strcmp(mg_str a, mg_str b);                  // <0, 0, >0 like strcmp
int mg_casecmp(const char* a, const char* b);       // ASCII case-insensitive strcmp

// ---------------------------------------------------------------- buffers

// Growable byte buffer. buf is malloc'ed; size is the capacity, len the
// bytes in use. A handler may shrink or clear a connection's recv buffer
// (c->recv.len = 0, mg_iobuf_del, or mg_iobuf_resize(&c->recv, 0)).
struct mg_iobuf {
    unsigned char* buf;
    size_t size;
    size_t len;
};

int mg_iobuf_resize(mg_iobuf* io, size_t new_size);  // 1 ok, 0 out of memory; len is cut to new_size
size_t mg_iobuf_add(mg_iobuf* io, size_t ofs, const void* buf,
                    size_t len);                            // insert at ofs; returns new len, 0 on failure
size_t mg_iobuf_del(mg_iobuf* io, size_t ofs, size_t len);  // remove [ofs, ofs+len); returns new len
void mg_iobuf_free(mg_iobuf* io);

// ---------------------------------------------------------------- addresses

// ip holds 4 bytes (IPv4) or 16 bytes (IPv6); port is in NETWORK byte
// order, as in the classic interface: read it with mg_ntohs().
struct mg_addr {
    uint16_t port;
    uint8_t ip[16];
    bool is_ip6;
};

uint16_t mg_ntohs(uint16_t net);
uint16_t mg_htons(uint16_t host);
// "a.b.c.d:port" or "[v6]:port" into buf (always NUL-terminated); returns buf.
char* mg_straddr(const mg_addr* a, char* buf, size_t len);

// ---------------------------------------------------------------- events

enum {
    MG_EV_ERROR,     // ev_data: const char* error text; the connection closes after it
    MG_EV_OPEN,      // connection created (inside mg_connect/mg_listen/accept); ev_data NULL
    MG_EV_POLL,      // once per mg_mgr_poll for every connection; ev_data: uint64_t* now (mg_millis)
    MG_EV_RESOLVE,   // host name resolved (outgoing connections); ev_data NULL
    MG_EV_CONNECT,   // outgoing connection established (UDP: right after resolve); ev_data NULL
    MG_EV_ACCEPT,    // accepted connection, sent to the new connection; ev_data NULL
    MG_EV_READ,      // bytes appended to c->recv; ev_data: long* count of new bytes
    MG_EV_WRITE,     // bytes written to the socket; ev_data: long* count
    MG_EV_CLOSE,     // last event of a connection; ev_data NULL
    MG_EV_HTTP_MSG,  // full HTTP request (server) or response (mg_http_connect); ev_data: mg_http_message*
    MG_EV_WS_OPEN,   // WebSocket upgrade sent; ev_data: mg_http_message* of the upgrade request
    MG_EV_WS_MSG,    // WebSocket data message (text or binary, reassembled); ev_data: mg_ws_message*
    MG_EV_WS_CTL,    // WebSocket control frame (ping, pong, close); ev_data: mg_ws_message*
    MG_EV_WAKEUP,    // mg_wakeup() data for this connection; ev_data: mg_str*
    MG_EV_USER       // first number free for callers
};

struct mg_connection;
struct mg_mgr;

// Handler data (fn_data) is whatever was passed to mg_connect/mg_listen;
// accepted connections inherit handler and handler data from the listener.
typedef void (*mg_event_handler_t)(mg_connection* c, int ev, void* ev_data, void* fn_data);

// ---------------------------------------------------------------- connection

// Largest receive buffer of one connection (25 MiB). An HTTP request larger
// than this is answered "413 Payload Too Large" and never reaches the
// handler; a raw TCP or WebSocket peer that fills it gets MG_EV_ERROR.
constexpr size_t MG_MAX_RECV_SIZE = 26214400;
constexpr size_t MG_LABEL_SIZE = 50;

struct mg_connection {
    mg_connection* next;  // next connection in creation order (oldest first); NULL at the end
    mg_mgr* mgr;
    mg_addr loc;       // local address (listeners: the bound address and port)
    mg_addr rem;       // peer address (UDP listener: sender of the last datagram)
    unsigned long id;  // unique, increasing, never 0
    mg_iobuf recv;     // received, not yet consumed bytes (handlers consume/clear)
    mg_iobuf send;     // queued bytes not yet written to the socket
    mg_event_handler_t fn;
    void* fn_data;
    char label[MG_LABEL_SIZE];  // free text for the owner, zero-filled at creation

    // Flags. The manager sets all but is_draining / is_closing /
    // is_answer_pending / is_read_held, which the owner may set: draining =
    // write what is queued, then close; closing = close at the end of this
    // poll without writing; answer pending = a handler answers this HTTP
    // request later (from a worker's hand-back), so the server, not the
    // client, is silent and the idle time-out waits until the flag is
    // cleared; read held = the socket is not read while set (TCP streams:
    // the peer's window closes and it waits until its bytes can go on).
    unsigned is_listening : 1;   // a listener (TCP, UDP or HTTP)
    unsigned is_client : 1;      // created by mg_connect / mg_http_connect
    unsigned is_accepted : 1;    // accepted from a TCP/HTTP listener
    unsigned is_resolving : 1;   // outgoing: host name resolution under way
    unsigned is_connecting : 1;  // outgoing: TCP connect (or TLS handshake) under way
    unsigned is_tls : 1;         // TLS client (mg_tls_init was called)
    unsigned is_udp : 1;
    unsigned is_http : 1;       // HTTP server side (from mg_http_listen) or mg_http_connect client
    unsigned is_websocket : 1;  // upgraded to WebSocket
    unsigned is_draining : 1;
    unsigned is_closing : 1;
    unsigned is_answer_pending : 1;
    unsigned is_read_held : 1;

    void* priv;  // the manager's own state; do not touch
};

// ---------------------------------------------------------------- manager

struct mg_timer;

struct mg_mgr {
    mg_connection* conns;  // head of the connection list (oldest first)
    mg_timer* timers;      // internal list of timers
    void* priv;            // the manager's own state; do not touch
};

// Also sets SIGPIPE to be ignored for the process: a peer that goes away
// gives an error event, never a signal.
void mg_mgr_init(mg_mgr* mgr);
// Closes every connection (each gets MG_EV_CLOSE), drops every timer and
// releases the manager. mg_mgr_init may be called again afterwards.
void mg_mgr_free(mg_mgr* mgr);

// One turn of the loop:
//  1. wait at most ms (less when a timer is due sooner) for the first
//     network event, then run every handler that is ready (reads, accepts,
//     connects, resolves, writes, wake-ups);
//  2. run every due timer;
//  3. send MG_EV_POLL to every connection, in list order;
//  4. write queued bytes; close connections marked is_closing, and those
//     marked is_draining whose send buffer is empty (MG_EV_CLOSE each).
// The next call returns early when work is pending (bytes a handler queued
// after a write, reads left for a later turn), so a caller looping on
// mg_mgr_poll never spins on an idle loop and never waits on pending work.
void mg_mgr_poll(mg_mgr* mgr, int ms);

// The owner's own input, taken in every mg_mgr_poll between steps 1 and 2
// (after the wait and the network handlers, before the timers and
// MG_EV_POLL), so what it brings in leaves in the same poll: fn(arg).
// NULL takes it away.
void mg_mgr_on_input(mg_mgr* mgr, void (*fn)(void*), void* arg);

uint64_t mg_millis();  // monotonic milliseconds

// Log level of the event manager's own diagnostics on stderr (0 = off,
// the default).
void mg_log_set(int level);

// ---------------------------------------------------------------- connections

// Outgoing connection. url: "tcp://host:port", "udp://host:port",
// "http://host[:port][/path]" (TCP, port 80 by default), "https://..."
// (TCP, port 443; call mg_tls_init in MG_EV_CONNECT or earlier), also
// "ws://"/"wss://" hosts are taken as TCP. The name is resolved
// asynchronously. Returns the connection after its MG_EV_OPEN ran, or NULL
// for a URL that cannot be parsed (no events then). A host that does not
// resolve or a refused connection gives MG_EV_ERROR and then MG_EV_CLOSE
// in a later poll. Bytes sent before the connection is established are
// queued. mg_connect never parses HTTP: replies arrive as MG_EV_READ.
mg_connection* mg_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// As mg_connect, and the replies are parsed: each complete HTTP response
// gives MG_EV_HTTP_MSG (method = protocol, uri = status code, proto =
// reason), then is removed from recv. A response without Content-Length is
// complete when the peer closes.
mg_connection* mg_http_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// Listener. url: "tcp://addr:port" or "udp://addr:port" (addr 0.0.0.0 for
// all interfaces; port 0 picks a free port, read it from c->loc). Returns
// the listener after its MG_EV_OPEN ran, or NULL when the address cannot
// be bound (no events then).
// TCP: every accepted connection gets MG_EV_OPEN then MG_EV_ACCEPT with the
// listener's handler and handler data, and is placed at the end of the list.
// UDP: the listener itself receives datagrams (MG_EV_READ, c->rem set to
// the sender) and mg_send on it sends one datagram to the address of the
// last datagram received; before the first datagram, sends are dropped.
// "unix://<path>" is a local datagram listener that behaves like UDP (a
// socket left at the path by an earlier run is replaced); other processes
// on the machine reach it by sending datagrams to the path.
mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// Wake-up listener: a local datagram socket at path (replaced as with
// "unix://") whose datagrams only end mg_mgr_poll's wait, one wait per
// datagram; what they carry is dropped, and they are read only now and
// then (no events, no handler). For a process that wakes the loop.
mg_connection* mg_wake_listen(mg_mgr* mgr, const char* path);

// HTTP listener for "http://addr:port" or "ws://addr:port" (same thing:
// plain HTTP/1.1 with keep-alive and WebSocket upgrade). Accepted
// connections deliver each complete request as MG_EV_HTTP_MSG; after the
// handler returns, the request is removed from c->recv. Requests with
// "Expect: 100-continue" are answered "100 Continue" first. Malformed
// requests get "400 Bad Request", oversized headers "431 Request Header
// Fields Too Large", bodies over MG_MAX_RECV_SIZE "413 Payload Too Large";
// each of them also gives MG_EV_ERROR and the connection is closed after
// the answer is written. A request with "Connection: close", or HTTP/1.0
// without "Connection: keep-alive", is the connection's last: it closes
// once the answer queued in the handler is written. Limits (net_limits.h):
// a body that would take all connections' buffers past 32 MiB gets "503
// Service Unavailable", a request header not complete 5 s after it began
// "408 Request Timeout"; an HTTP connection (not WebSocket) on which
// nothing moves for 10 s is closed; a client with 256 KiB of unread
// answers is not read until it reads.
mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// Queue bytes. TCP: appended to c->send, written during poll. UDP: sent at
// once as one datagram; false before the connection is established, and
// when the socket cannot take it now (the datagram is dropped).
// Returns false when the connection is closing/closed, or out of memory.
bool mg_send(mg_connection* c, const void* buf, size_t len);
// UDP listener only: sends one datagram to `to` (a sender it has heard, so
// a listener can answer several peers, not just the last one). False when
// c is no open UDP listener or the socket cannot take the datagram now.
bool mg_send_to(mg_connection* c, const mg_addr* to, const void* buf, size_t len);
size_t mg_printf(mg_connection* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
size_t mg_vprintf(mg_connection* c, const char* fmt, va_list ap);

// Closes c at once: its MG_EV_CLOSE runs before this returns, it leaves
// the connection list, and the pointer must not be used afterwards (its
// memory stays valid until the end of the current poll, so a handler that
// closes its own connection may still return normally). Queued bytes are
// not written; set is_draining instead to flush them first. Calling it on
// a connection that is already closed does nothing.
void mg_close_conn(mg_connection* c);

// Reports an error: MG_EV_ERROR with the formatted text, then is_closing.
void mg_error(mg_connection* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- TLS client

// ca: path of a PEM file with the trusted CA certificates; without one,
// system_ca true checks against the system's default CA store, false does
// no verification. srvname: name to verify and send as SNI (NULL: the host
// of the URL). Call on a client connection, in MG_EV_OPEN or
// MG_EV_CONNECT; queued and later bytes are sent encrypted once the
// handshake is done, and MG_EV_READ carries decrypted bytes. A failed
// handshake or certificate check gives MG_EV_ERROR then MG_EV_CLOSE.
struct mg_tls_opts {
    const char* ca;
    const char* srvname;
    bool system_ca;
};
void mg_tls_init(mg_connection* c, const mg_tls_opts* opts);

// ---------------------------------------------------------------- timers

enum { MG_TIMER_ONCE = 0, MG_TIMER_REPEAT = 1, MG_TIMER_RUN_NOW = 2 };
typedef void (*mg_timer_fn)(void* arg);

// Registers fn(arg) to run every period_ms (MG_TIMER_REPEAT) or once.
// MG_TIMER_RUN_NOW also runs it in the first poll after registration.
// Timers run inside mg_mgr_poll in registration order; a late timer runs
// once and keeps its phase (no burst of catch-up calls). Returns NULL only
// when out of memory.
mg_timer* mg_timer_add(mg_mgr* mgr, uint64_t period_ms, unsigned flags, mg_timer_fn fn, void* arg);
// Removes a timer (also allowed from inside its own callback).
void mg_timer_free(mg_mgr* mgr, mg_timer* t);

// A timer whose tick would change nothing while idle(arg) is true: a
// listener that is open and whose configuration has not changed, say.
// While it is idle it does not shorten the poll's wait (the loop does not
// wake for it); it still runs, as before, in any poll after its due time.
// idle is asked before every wait, after all of that turn's handlers, so a
// change made by any of them wakes the loop for the timer's next tick on
// time. idle must be cheap and must not change anything. NULL: always due.
typedef bool (*mg_timer_idle_fn)(void* arg);
void mg_timer_idle_when(mg_timer* t, mg_timer_idle_fn idle);

// ---------------------------------------------------------------- hand-over from other threads

// Thread-safe: queues a copy of buf for connection id (c->id). In a later
// poll the connection gets MG_EV_WAKEUP with an mg_str of the bytes; if it
// is gone by then the data is dropped. Returns false when the manager is
// not initialised.
bool mg_wakeup(mg_mgr* mgr, unsigned long conn_id, const void* buf, size_t len);

// A pipe into the loop: creates a local message socket pair, makes the
// read end a connection with handler fn and fn_data (MG_EV_OPEN runs
// inside this call), and returns the write end as a file descriptor, or
// -1 on failure. Any thread may send(fd, buf, len, MSG_NOSIGNAL) into it
// (MSG_NOSIGNAL: if the read end is gone the send fails instead of
// raising SIGPIPE); each send arrives as one MG_EV_READ (message
// boundaries kept; an empty message reads like the writer's close). When
// the writer closes fd, the read end gets MG_EV_CLOSE. The writer owns fd
// and must close it.
int mg_mkpipe(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data);

// ---------------------------------------------------------------- HTTP

constexpr int MG_MAX_HTTP_HEADERS = 48;  // requests with more get 431

struct mg_http_header {
    mg_str name;
    mg_str value;
};

// All views point into c->recv (or into a decoded copy for chunked
// bodies) and are valid only during the MG_EV_HTTP_MSG handler.
struct mg_http_message {
    mg_str method;                                // "GET", "POST", ... (responses: "HTTP/1.1")
    mg_str uri;                                   // path without the query (responses: status code)
    mg_str query;                                 // text after '?', without it; empty when none
    mg_str proto;                                 // "HTTP/1.1" (responses: reason text)
    mg_http_header headers[MG_MAX_HTTP_HEADERS];  // unused entries have name.len == 0
    mg_str body;
    mg_str head;     // request line and headers, up to the empty line
    mg_str message;  // whole message as received (head and body)
};

// Value of a header, case-insensitive name; NULL when absent.
mg_str* mg_http_get_header(mg_http_message* hm, const char* name);

// Form variable from an URL-encoded text (usually &hm->body): names match
// without regard to case, '+' reads as a blank, %XX is decoded. Result:
// length of the value written into dst (NUL-terminated); 0 for an empty
// value; -1 when absent (dst = ""); -2 when dst is NULL or dst_len is 0;
// -3 when the value does not fit (dst holds the first dst_len-1 bytes).
int mg_http_get_var(const mg_str* buf, const char* name, char* dst, size_t dst_len);

// Decodes %XX and (when is_form) '+' into dst; returns the decoded length
// or -1 when dst is too small or an escape is malformed.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form);

// True when hm->uri matches the pattern: exact text, where '*' matches any
// run of characters except '/' and '#' any run including '/'.
bool mg_http_match_uri(const mg_http_message* hm, const char* glob);

// Status code of a response parsed by mg_http_connect (0 if none).
int mg_http_status(const mg_http_message* hm);

// Queues a full response: "HTTP/1.1 <status> <reason>", the extra headers
// (each ending in "\r\n", may be NULL or ""), "Content-Length" of the
// formatted body, an empty line and the body.
void mg_http_reply(mg_connection* c, int status, const char* headers, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// One part of a multipart/form-data body. body and data name the same bytes.
struct mg_http_part {
    mg_str name;      // form field name
    mg_str filename;  // file name, empty when the part is no file
    union {
        mg_str body;
        mg_str data;
    };
};

// Iterates the parts of a multipart body (the boundary is taken from the
// body's first line). Start with ofs 0; returns the offset of the next
// part, or 0 when there is no further complete part. part may be NULL.
size_t mg_http_next_multipart(mg_str body, size_t ofs, mg_http_part* part);

struct mg_http_serve_opts {
    const char* root_dir;       // directory served by mg_http_serve_dir
    const char* extra_headers;  // added to every reply (each "...\r\n"), may be NULL
    const char* mime_types;     // extra "ext=type,ext=type" pairs, may be NULL
    const char* page404;        // file sent with status 404 when nothing matches, may be NULL
};

// Serves the file that hm->uri names under opts->root_dir (GET and HEAD).
// A directory is served by its "index.html"; a URI with ".." segments, an
// unreadable or missing file, or one whose real path (links resolved) lies
// outside the root, gets 404 "Not found\n" (or page404). Large files are
// streamed from disk as the send buffer drains.
void mg_http_serve_dir(mg_connection* c, mg_http_message* hm, const mg_http_serve_opts* opts);

// Serves one file by path (no root applied); 404 "Not found\n" when it
// cannot be opened. Content-Type from the file name's extension.
void mg_http_serve_file(mg_connection* c, mg_http_message* hm, const char* path, const mg_http_serve_opts* opts);

// ---------------------------------------------------------------- WebSocket

enum {
    WEBSOCKET_OP_CONTINUE = 0,
    WEBSOCKET_OP_TEXT = 1,
    WEBSOCKET_OP_BINARY = 2,
    WEBSOCKET_OP_CLOSE = 8,
    WEBSOCKET_OP_PING = 9,
    WEBSOCKET_OP_PONG = 10
};

struct mg_ws_message {
    mg_str data;    // payload (valid during the handler only)
    uint8_t flags;  // 0x80 (FIN) | opcode
};

// Answers a WebSocket upgrade request (in the MG_EV_HTTP_MSG handler):
// "101 Switching Protocols" plus the optional extra headers (printf-style,
// each "...\r\n"). The connection becomes is_websocket and gets
// MG_EV_WS_OPEN. A request that is no valid upgrade gets 400 and
// MG_EV_ERROR instead. Pings are answered, a close frame is echoed and the
// connection drains; broken frames give MG_EV_ERROR and a close.
void mg_ws_upgrade(mg_connection* c, mg_http_message* hm, const char* fmt, ...);

// Queues one unfragmented frame with opcode op (WEBSOCKET_OP_*); returns
// the payload length, or 0 when c is no WebSocket connection or closing.
size_t mg_ws_send(mg_connection* c, const void* buf, size_t len, int op);

// ---------------------------------------------------------------- URLs

mg_str mg_url_host(const char* url);  // "host" of "proto://host:port/path" (IPv6 without brackets)
unsigned short mg_url_port(
    const char* url);  // explicit port, or the scheme's default (http 80, https 443, ws 80, wss 443), 0 if unknown
const char* mg_url_uri(const char* url);  // "/path..." part, "/" when none
bool mg_url_is_ssl(const char* url);      // https:// or wss://
