// What the NTRIP client (ntrip_client.cpp) and the local caster upload
// (ntrip_caster.cpp) do alike: the connection record, text comparison and
// change detection, the drain, the SOURCE login and the upload of the
// correction ring from a cursor of their own. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_connection;
struct mg_mgr;

namespace ntrip {

constexpr size_t kTextSize = 100;  // URL and mountpoint/user texts
constexpr uint8_t kWorkRover = 1;
constexpr uint8_t kWorkBase = 2;

// A link's connection: connected flag and handle (the handler data), and
// when it was opened (monotonic ms) for the connect deadline.
struct ClientConn {
    uint8_t connected;
    mg_connection* conn;
    int64_t opened_ms;
};

// A TCP connection to a caster that is not made within this is given up
// (a caster that drops SYNs would hold it for about two minutes).
constexpr int64_t kConnectDeadlineMs = 10000;

inline size_t text_len(const char* s, size_t size) {
    size_t n = 0;
    while (n < size && s[n] != '\0') ++n;
    return n;
}

// Characters match when equal or when their codes differ by exactly 32.
bool same_Aa(const char* a, size_t a_len, const char* b, size_t b_len);

// Monotonic seconds: the silence rules and intervals do not move when the
// board sets the wall clock.
int64_t now_sec();

// Opens the link's connection when it has none: connected flag 0, log
// "<name> is connecting" (or "<name> cant' open a connection"), and the
// link's alarm bit set until the connect event.
void connect_link(mg_mgr* mgr, const char* url, void (*fn)(mg_connection*, int, void*, void*), ClientConn& res,
                  unsigned alarm_bit, const char* name);
// True (and the connection closed, "<name> connect timed out" logged) when
// res holds a connection that is still not made kConnectDeadlineMs after
// it was opened.
bool connect_overdue(ClientConn& res, int64_t now_ms, const char* name);
// The open and connect events of both links (the same log texts): true
// when ev was one of them.
bool link_opened(int ev, ClientConn& res, unsigned alarm_bit);

// Marks c (may be nullptr) to send what is queued and then close.
void drain(mg_connection* c);

// Change detection of one text against its copy from the last (re)connect:
// "<what> init:%s" the first time, "<what> change, Pre:%s,Cur:%s" and a
// drain when it differs (then true). Both texts hold kTextSize bytes.
bool detect_change(mg_connection* c, const char* cur, size_t cur_size, char* pre, const char* what);

// printf-style appends into a fixed request buffer; ok turns false (and
// stays) when a piece would not fit or a setting may not go in.
struct Request {
    char* buf;
    size_t size;
    size_t len;
    bool ok;
    bool bad_setting = false;  // a setting was refused by usable()
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Settings go into the request only when they cannot change its shape:
    // no control character (a CR or LF would start a header line of its
    // own) and, in the request line (mount point, source password), no
    // space. A refused one is logged ("<what> not usable in a request")
    // and nothing is sent.
    bool usable(const char* what, const char* text, size_t size, bool request_line);
};

// "SOURCE <password> <mount prefix><mount>" CR LF and the Source-Agent
// line with the version and serial number, ending the request.
void add_source_login(Request& r, const char* password, size_t password_len, const char* mount_prefix,
                      const char* mount, size_t mount_size);

// Sends the correction ring (EMMCParser.d) from cursor up to its write
// position in one or two pieces, logs "DIFF to Server" and advances the
// cursor. Nothing when the cursor is at the write position. An upload whose
// caster has left more than kLinkMaxBacklog unsent is closed instead (its
// close starts a new login). chunked (NTRIP 2.0): the bytes go as one HTTP
// chunk.
size_t upload_corrections(mg_connection* c, uint32_t& cursor, bool chunked = false);

}  // namespace ntrip
