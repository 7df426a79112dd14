// HTTP helpers that work on parsed messages and bodies: headers, form
// variables, URI patterns, multipart parts, and the reply builder.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "net_internal.h"

// ASCII only, independent of locale.
static int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

static bool same_nocase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) return false;
    return true;
}

// The header array ends at the first entry with an empty name; names compare case-insensitively,
// the first match wins, and the result points into hm.
mg_str* mg_http_get_header(mg_http_message* hm, const char* name) {
    size_t n = strlen(name);
    for (auto& h : hm->headers) {
        if (h.name.len == 0) break;
        if (h.name.len == n && same_nocase(h.name.ptr, name, n)) return &h.value;
    }
    return nullptr;
}

static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Returns the decoded length or -1. j + 1 < dst_len keeps room for the terminator. Example:
// "a%41+" with is_form and dst_len 4 decodes to "aA " and returns 3; a '%' with fewer than two
// following characters or a non-hex digit fails.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form) {
    size_t j = 0;
    for (size_t i = 0; i < src_len; i++, j++) {
        if (j + 1 >= dst_len) return -1;
        char ch = src[i];
        if (ch == '%') {
            if (i + 2 >= src_len) return -1;
            int hi = hexval((unsigned char)src[i + 1]), lo = hexval((unsigned char)src[i + 2]);
            if (hi < 0 || lo < 0) return -1;
            dst[j] = (char)(hi * 16 + lo);
            i += 2;
        } else if (is_form && ch == '+') {
            dst[j] = ' ';
        } else {
            dst[j] = ch;
        }
    }
    if (j >= dst_len) return -1;
    dst[j] = '\0';
    return (int)j;
}

// Returns -2 for an unusable dst, -1 when the name is absent, -3 when dst is too small (it then
// holds a terminated prefix), otherwise the length. Names compare case-insensitively; a pair
// without '=' never matches. Example: "a=1&b=x%2" asked for b gives "x%2" and 3, since the escape
// lacks a second digit.
int mg_http_get_var(const mg_str* buf, const char* name, char* dst, size_t dst_len) {
    if (!dst || dst_len == 0) return -2;
    dst[0] = '\0';
    if (!buf || !buf->ptr || !name) return -1;
    const char* p = buf->ptr;
    const char* end = buf->ptr + buf->len;
    size_t nlen = strlen(name);
    while (p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', (size_t)(end - p)));
        const char* pair_end = amp ? amp : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(pair_end - p)));
        if (eq && (size_t)(eq - p) == nlen && same_nocase(p, name, nlen)) {
            // Decode the value; an escape that is not two hex digits stays as it is.
            size_t j = 0;
            for (const char* v = eq + 1; v < pair_end; v++) {
                char ch = *v;
                if (ch == '+') {
                    ch = ' ';
                } else if (ch == '%' && pair_end - v >= 3 && hexval((unsigned char)v[1]) >= 0 &&
                           hexval((unsigned char)v[2]) >= 0) {
                    ch = (char)(hexval((unsigned char)v[1]) * 16 + hexval((unsigned char)v[2]));
                    v += 2;
                }
                if (j + 1 >= dst_len) {
                    dst[j] = '\0';
                    return -3;
                }
                dst[j++] = ch;
            }
            dst[j] = '\0';
            return (int)j;
        }
        // Without a further '&', p moves past end and the loop stops.
        p = pair_end + 1;
    }
    return -1;
}

// '*' matches any run without '/', '#' any run at all.
static bool glob_match(const char* s, size_t slen, const char* p) {
    if (!*p) return slen == 0;
    if (*p == '*' || *p == '#') {
        for (size_t i = 0; i <= slen; i++) {
            if (glob_match(s + i, slen - i, p + 1)) return true;
            if (i < slen && *p == '*' && s[i] == '/') return false;
        }
        return false;
    }
    return slen > 0 && *s == *p && glob_match(s + 1, slen - 1, p + 1);
}

bool mg_http_match_uri(const mg_http_message* hm, const char* glob) {
    // A null uri is matched as the empty string.
    return glob_match(hm->uri.ptr ? hm->uri.ptr : "", hm->uri.len, glob);
}

// For a response the parser puts the status code where a request's URI would be. At most the first
// three characters are read: "404" gives 404, "2x0" gives 0, "20" gives 20.
int mg_http_status(const mg_http_message* hm) {
    int v = 0;
    for (size_t i = 0; i < hm->uri.len && i < 3; i++) {
        char ch = hm->uri.ptr[i];
        if (ch < '0' || ch > '9') return 0;
        v = v * 10 + (ch - '0');
    }
    return v;
}

// Codes not listed here get "OK".
static const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

// Nothing is sent on a null or closed connection. Each header given must end in CRLF, since the
// text goes between the status line and Content-Length. The length is measured on a copy of the
// arguments because the first vsnprintf consumes its va_list; the extra byte holds vsnprintf's
// terminator and is trimmed afterwards. An empty or failed format gives an empty body.
void mg_http_reply(mg_connection* c, int status, const char* headers, const char* fmt, ...) {
    if (!c || lh_net::is_closed(c)) return;
    std::string body;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        va_list ap2;
        va_copy(ap2, ap);
        int n = vsnprintf(nullptr, 0, fmt, ap2);
        va_end(ap2);
        if (n > 0) {
            body.resize((size_t)n + 1);
            vsnprintf(&body[0], (size_t)n + 1, fmt, ap);
            body.resize((size_t)n);
        }
        va_end(ap);
    }
    mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %zu\r\n\r\n", status, reason(status), headers ? headers : "",
              body.size());
    mg_send(c, body.data(), body.size());
}

// ---- multipart/form-data

static const char* find(const char* hay, size_t hlen, const char* needle, size_t nlen) {
    // memchr jumps to each occurrence of the needle's first byte, and only there is the whole
    // needle compared.
    if (nlen == 0 || hlen < nlen) return nullptr;
    for (const char* p = hay; p + nlen <= hay + hlen;) {
        const char* q = static_cast<const char*>(memchr(p, needle[0], (size_t)(hay + hlen - p)));
        if (!q || q + nlen > hay + hlen) return nullptr;
        if (!memcmp(q, needle, nlen)) return q;
        p = q + 1;
    }
    return nullptr;
}

// Value of key (name / filename) in a Content-Disposition header value.
static mg_str disposition_param(const char* v, size_t vlen, const char* key) {
    // Example: in ` form-data; name="f"; filename="a.txt"` the key "name" gives f; "filename" is
    // not taken for "name" because the whole key length must match. A quoted value ends at the
    // next quote; an unquoted one loses trailing blanks. An absent key gives a null pointer.
    size_t klen = strlen(key);
    size_t i = 0;
    while (i < vlen) {
        while (i < vlen && (v[i] == ';' || v[i] == ' ' || v[i] == '\t')) i++;
        size_t start = i;
        while (i < vlen && v[i] != '=' && v[i] != ';') i++;
        size_t key_end = i;
        while (key_end > start && (v[key_end - 1] == ' ' || v[key_end - 1] == '\t')) key_end--;
        if (i < vlen && v[i] == '=') {
            i++;
            while (i < vlen && (v[i] == ' ' || v[i] == '\t')) i++;
            size_t vs, ve;
            if (i < vlen && v[i] == '"') {
                vs = ++i;
                while (i < vlen && v[i] != '"') i++;
                ve = i;
                if (i < vlen) i++;
            } else {
                vs = i;
                while (i < vlen && v[i] != ';') i++;
                ve = i;
                while (ve > vs && (v[ve - 1] == ' ' || v[ve - 1] == '\t')) ve--;
            }
            if (key_end - start == klen && same_nocase(v + start, key, klen)) return mg_str{v + vs, ve - vs};
        }
        while (i < vlen && v[i] != ';') i++;
    }
    return mg_str{nullptr, 0};
}

// The boundary is read from the body's first line, so the body must begin with "--boundary" and
// CRLF. ofs is where that part's boundary line starts (0 for the first part); the return value is
// where the next one starts, or 0 at the end or on malformed input. Part views point into body.
size_t mg_http_next_multipart(mg_str body, size_t ofs, mg_http_part* part) {
    const char* b = body.ptr;
    size_t n = body.len;
    if (part) *part = mg_http_part{};
    if (!b || n < 4 || b[0] != '-' || b[1] != '-') return 0;
    const char* eol = find(b, n, "\r\n", 2);
    if (!eol) return 0;
    size_t blen = (size_t)(eol - b);  // "--boundary"
    // Requiring blen + 2 bytes from ofs keeps both bytes read just below inside the body.
    if (ofs > n || n - ofs < blen + 2 || memcmp(b + ofs, b, blen) != 0) return 0;
    size_t pos = ofs + blen;
    if (b[pos] != '\r' || b[pos + 1] != '\n') return 0;  // "--" closes the body
    pos += 2;
    mg_str name{nullptr, 0}, filename{nullptr, 0};
    for (;;) {  // part headers
        const char* le = find(b + pos, n - pos, "\r\n", 2);
        if (!le) return 0;
        size_t llen = (size_t)(le - (b + pos));
        if (llen == 0) {
            pos += 2;
            break;
        }
        const char* line = b + pos;
        static const char cd[] = "content-disposition:";
        // The header name is matched without case and with no space before the colon; the value's
        // leading space is skipped by disposition_param.
        if (llen >= sizeof cd - 1 && same_nocase(line, cd, sizeof cd - 1)) {
            const char* v = line + sizeof cd - 1;
            size_t vlen = llen - (sizeof cd - 1);
            name = disposition_param(v, vlen, "name");
            filename = disposition_param(v, vlen, "filename");
        }
        pos += llen + 2;
    }
    // The data ends at CRLF followed by the boundary.
    std::string delim = "\r\n";
    delim.append(b, blen);
    const char* de = find(b + pos, n - pos, delim.data(), delim.size());
    if (!de) return 0;
    if (part) {
        // A missing name or filename becomes an empty view, never a null pointer.
        part->name = name.ptr ? name : mg_str{"", 0};
        part->filename = filename.ptr ? filename : mg_str{"", 0};
        part->body = mg_str{b + pos, (size_t)(de - (b + pos))};
    }
    // The + 2 steps over the CRLF before the boundary, so the result points at the next
    // "--boundary", the form the next call expects.
    return (size_t)(de - b) + 2;
}
