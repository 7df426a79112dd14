// Byte views, growable buffers, addresses and URL pieces of the event
// manager. No sockets here.
#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_internal.h"

// A NULL pointer yields {NULL, 0}, whose view() is an empty string_view.
mg_str mg_str_s(const char* s) { return mg_str{s, s ? strlen(s) : 0}; }
// A NULL pointer forces the length to 0 whatever n is.
mg_str mg_str_n(const char* s, size_t n) { return mg_str{s, s ? n : 0}; }

// ASCII-only folding: bytes outside 'A'..'Z', including those above 127, pass through unchanged.
static int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int mg_vcmp(const mg_str* s, const char* str) {
    size_t n = strlen(str);
    // Length is compared before content, so the order is not lexicographic: "b" against "aa" gives
    // -1.
    if (s->len != n) return s->len < n ? -1 : 1;
    // The n guard keeps memcmp away from the pointer of an empty view, which may be NULL.
    return n ? memcmp(s->ptr, str, n) : 0;
}

int mg_vcasecmp(const mg_str* s, const char* str) {
    size_t n = strlen(str);
    if (s->len != n) return s->len < n ? -1 : 1;
    for (size_t i = 0; i < n; i++) {
        // The unsigned char cast keeps bytes above 127 from turning negative before folding.
        int d = lower((unsigned char)s->ptr[i]) - lower((unsigned char)str[i]);
        if (d) return d;
    }
    return 0;
}

int mg_strcmp(mg_str a, mg_str b) {
    size_t n = a.len < b.len ? a.len : b.len;
    int d = n ? memcmp(a.ptr, b.ptr, n) : 0;
    if (d) return d;
    // After an equal common prefix the shorter view sorts first: "ab" against "abc" gives -1.
    return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

int mg_casecmp(const char* a, const char* b) {
    for (;; a++, b++) {
        int d = lower((unsigned char)*a) - lower((unsigned char)*b);
        // Stops at a's end or the first difference; if b ends first, *b is 0 and d is positive.
        if (d || !*a) return d;
    }
}

// Size 0 frees the buffer and resets size and len; a failed realloc leaves io untouched.
int mg_iobuf_resize(mg_iobuf* io, size_t new_size) {
    if (new_size == 0) {
        free(io->buf);
        io->buf = nullptr;
        io->size = io->len = 0;
        return 1;
    }
    if (new_size == io->size) return 1;
    void* p = realloc(io->buf, new_size);
    if (!p) return 0;
    io->buf = static_cast<unsigned char*>(p);
    io->size = new_size;
    if (io->len > new_size) io->len = new_size;
    return 1;
}

size_t mg_iobuf_add(mg_iobuf* io, size_t ofs, const void* buf, size_t len) {
    // An offset past the data clamps to an append.
    if (ofs > io->len) ofs = io->len;
    if (io->len + len > io->size) {
        // Doubling up to 1 MiB; beyond, the next whole MiB: a large answer
        // queued at once must not hold twice its size.
        const size_t need = io->len + len, mib = 1024 * 1024;
        // Example: an empty buffer needing 3000 bytes grows 1024→2048→4096; needing 3 MiB + 1 it
        // doubles to 1 MiB, then rounds up to 4 MiB.
        size_t want = io->size ? io->size : 1024;
        while (want < need && want < mib) want *= 2;
        if (want < need) want = (need + mib - 1) / mib * mib;
        if (!mg_iobuf_resize(io, want)) return 0;
    }
    // Moves the tail right to open a gap of len bytes at ofs; with buf NULL the gap stays
    // unwritten but len still grows, which iobuf_vprintf uses to reserve space.
    if (ofs < io->len) memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
    if (buf && len) memcpy(io->buf + ofs, buf, len);
    io->len += len;
    return io->len;
}

size_t mg_iobuf_del(mg_iobuf* io, size_t ofs, size_t len) {
    // An offset at or past the end deletes nothing; an overlong len is cut to the tail.
    if (ofs >= io->len) return io->len;
    if (len > io->len - ofs) len = io->len - ofs;
    memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
    io->len -= len;
    return io->len;
}

void mg_iobuf_free(mg_iobuf* io) { mg_iobuf_resize(io, 0); }

size_t lh_net::iobuf_vprintf(mg_iobuf* io, const char* fmt, va_list ap) {
    va_list ap2;
    // ap can be walked only once, so the measuring pass uses a copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    // Empty output or a format error appends nothing.
    if (n <= 0) return 0;
    size_t old = io->len;
    // Reserves one extra byte for the NUL vsnprintf writes; "id=%d" with 42 measures 5, reserves
    // 6, and len grows by 5.
    if (!mg_iobuf_add(io, old, nullptr, (size_t)n + 1)) return 0;
    vsnprintf((char*)io->buf + old, (size_t)n + 1, fmt, ap);
    io->len = old + (size_t)n;  // drop the terminating NUL
    return (size_t)n;
}

uint16_t mg_ntohs(uint16_t net) { return ntohs(net); }
uint16_t mg_htons(uint16_t host) { return htons(host); }

char* mg_straddr(const mg_addr* a, char* buf, size_t len) {
    if (!buf || !len) return buf;
    // Pre-set empty so a failed inet_ntop still prints ":port".
    char ip[INET6_ADDRSTRLEN] = "";
    inet_ntop(a->is_ip6 ? AF_INET6 : AF_INET, a->ip, ip, sizeof ip);
    snprintf(buf, len, a->is_ip6 ? "[%s]:%u" : "%s:%u", ip, (unsigned)ntohs(a->port));
    return buf;
}

uint64_t mg_millis() {
    using namespace std::chrono;
    // Steady clock: only differences between values mean anything.
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- URLs: scheme://[user@]host[:port][/path]

namespace {
struct UrlParts {
    size_t host_at = 0, host_len = 0;
    size_t port_at = 0, port_len = 0;
    size_t path_at = 0;  // 0 when no path
};

// Without "://" the authority starts at index 0.
UrlParts split_url(const char* url) {
    UrlParts u;
    const char* p = strstr(url, "://");
    size_t i = p ? (size_t)(p - url) + 3 : 0;
    size_t end = i;
    while (url[end] && url[end] != '/' && url[end] != '?' && url[end] != '#') end++;
    if (url[end]) u.path_at = end;
    // skip credentials
    for (size_t k = i; k < end; k++)
        if (url[k] == '@') i = k + 1;
    // Credentials end at the last '@'; brackets are left out of the host, and a port is taken only
    // when ':' directly follows ']'.
    if (url[i] == '[') {  // [IPv6]
        size_t k = i + 1;
        while (k < end && url[k] != ']') k++;
        u.host_at = i + 1;
        u.host_len = k - i - 1;
        if (k + 1 < end && url[k + 1] == ':') {
            u.port_at = k + 2;
            u.port_len = end - u.port_at;
        }
        return u;
    }
    size_t k = i;
    while (k < end && url[k] != ':') k++;
    u.host_at = i;
    u.host_len = k - i;
    if (k < end) {
        u.port_at = k + 1;
        u.port_len = end - u.port_at;
    }
    return u;
}
}  // namespace

mg_str mg_url_host(const char* url) {
    UrlParts u = split_url(url);
    return mg_str{url + u.host_at, u.host_len};
}

unsigned short mg_url_port(const char* url) {
    UrlParts u = split_url(url);
    // Digits are read up to the first non-digit ("80x" gives 80); "h:" has no port digits and
    // falls back to the scheme default.
    if (u.port_len) {
        unsigned long v = 0;
        for (size_t i = 0; i < u.port_len; i++) {
            char ch = url[u.port_at + i];
            if (ch < '0' || ch > '9') break;
            v = v * 10 + (unsigned long)(ch - '0');
            if (v > 65535) return 0;
        }
        return (unsigned short)v;
    }
    if (!strncmp(url, "http://", 7) || !strncmp(url, "ws://", 5)) return 80;
    if (!strncmp(url, "https://", 8) || !strncmp(url, "wss://", 6)) return 443;
    return 0;
}

const char* mg_url_uri(const char* url) {
    UrlParts u = split_url(url);
    // Returns a pointer into url itself, or a static "/".
    return u.path_at ? url + u.path_at : "/";
}

bool mg_url_is_ssl(const char* url) { return !strncmp(url, "https://", 8) || !strncmp(url, "wss://", 6); }
