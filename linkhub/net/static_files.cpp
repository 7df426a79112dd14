// Static file service: a directory tree with index files, or one file by
// path. File bodies are streamed: the send buffer is topped up from disk as
// it drains, so a large download never sits in memory at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net_internal.h"

using namespace lh_net;

namespace {

constexpr size_t kFileChunk = 65536;
constexpr size_t kSendHigh = 262144;  // stop reading while this much is queued

struct Mime {
    const char* ext;
    const char* type;
};
const Mime kMime[] = {
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},         {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},           {"svg", "image/svg+xml"},
    {"png", "image/png"},                 {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
    {"ico", "image/x-icon"},              {"webp", "image/webp"},
    {"woff", "font/woff"},                {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},                  {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},           {"zip", "application/zip"},
    {"gz", "application/gzip"},           {"mp4", "video/mp4"},
};

std::string mime_type(const std::string& path, const char* extra) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    std::string ext = path.substr(dot + 1);
    if (extra) {  // "ext=type,ext=type"
        std::string list = extra;
        size_t i = 0;
        while (i < list.size()) {
            size_t comma = list.find(',', i);
            std::string item = list.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
            size_t eq = item.find('=');
            if (eq != std::string::npos && mg_casecmp(item.substr(0, eq).c_str(), ext.c_str()) == 0)
                return item.substr(eq + 1);
            if (comma == std::string::npos) break;
            i = comma + 1;
        }
    }
    for (const Mime& m : kMime)
        if (mg_casecmp(m.ext, ext.c_str()) == 0) return m.type;
    return "application/octet-stream";
}

void not_found(mg_connection* c, mg_http_message* hm, const mg_http_serve_opts* opts) {
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    if (opts && opts->page404) {
        int fd = open(opts->page404, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            mg_printf(c, "HTTP/1.1 404 Not Found\r\nContent-Type: %s\r\n%sContent-Length: %llu\r\n\r\n",
                      mime_type(opts->page404, opts->mime_types).c_str(), extra, (unsigned long long)st.st_size);
            if (mg_vcasecmp(&hm->method, "HEAD") == 0) {
                close(fd);
                return;
            }
            ProtoState& ps = proto(c);
            ps.file_fd = fd;
            ps.file_left = (uint64_t)st.st_size;
            file_refill(c);
            return;
        }
        if (fd >= 0) close(fd);
    }
    mg_http_reply(c, 404, extra, "Not found\n");
}

// Sends path with status 200, typed by the name it was asked for (type_name);
// false when it is no readable regular file.
bool send_file(mg_connection* c, mg_http_message* hm, const std::string& path, const std::string& type_name,
               const mg_http_serve_opts* opts) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%sContent-Length: %llu\r\n\r\n",
              mime_type(type_name, opts ? opts->mime_types : nullptr).c_str(), extra, (unsigned long long)st.st_size);
    if (mg_vcasecmp(&hm->method, "HEAD") == 0 || st.st_size == 0) {
        close(fd);
        return true;
    }
    file_close(c);
    ProtoState& ps = proto(c);
    ps.file_fd = fd;
    ps.file_left = (uint64_t)st.st_size;
    file_refill(c);
    return true;
}

// Percent-decodes the URI path; false for a path that leaves the root or
// holds a NUL.
bool safe_path(const mg_str& uri, std::string* out) {
    std::string p;
    for (size_t i = 0; i < uri.len; i++) {
        char ch = uri.ptr[i];
        if (ch == '%' && i + 2 < uri.len && isxdigit((unsigned char)uri.ptr[i + 1]) &&
            isxdigit((unsigned char)uri.ptr[i + 2])) {
            char hex[3] = {uri.ptr[i + 1], uri.ptr[i + 2], 0};
            ch = (char)strtol(hex, nullptr, 16);
            i += 2;
        }
        if (ch == '\0') return false;
        p += ch;
    }
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    // Reject any ".." segment.
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i + 1);
        std::string seg = p.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
        if (seg == "..") return false;
        if (j == std::string::npos) break;
        i = j;
    }
    *out = p;
    return true;
}

// The real path of path (links resolved) when it lies inside root's real
// path; false otherwise, or when either does not exist. A link inside the
// web root must not lead out of it.
bool real_path_inside(const char* root, const std::string& path, std::string* out) {
    char* r = realpath(root, nullptr);
    char* p = realpath(path.c_str(), nullptr);
    bool ok = false;
    if (r && p) {
        std::string rs = r, ps = p;
        if (rs.back() != '/') rs += '/';  // "/www" must not admit "/www2/x"
        ok = ps.compare(0, rs.size(), rs) == 0;
        if (ok) *out = ps;
    }
    free(r);
    free(p);
    return ok;
}

}  // namespace

void mg_http_serve_file(mg_connection* c, mg_http_message* hm, const char* path, const mg_http_serve_opts* opts) {
    if (!c || is_closed(c)) return;
    if (!path || !send_file(c, hm, path, path, opts)) not_found(c, hm, opts);
}

void mg_http_serve_dir(mg_connection* c, mg_http_message* hm, const mg_http_serve_opts* opts) {
    if (!c || is_closed(c)) return;
    std::string rel;
    if (!opts || !opts->root_dir || !safe_path(hm->uri, &rel)) return not_found(c, hm, opts);
    std::string path = opts->root_dir;
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += rel;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (path.back() != '/') path += '/';
        path += "index.html";
    }
    std::string real;
    if (!real_path_inside(opts->root_dir, path, &real) || !send_file(c, hm, real, path, opts)) not_found(c, hm, opts);
}

void lh_net::file_refill(mg_connection* c) {
    ProtoState& ps = proto(c);
    while (ps.file_fd >= 0 && ps.file_left > 0 && c->send.len < kSendHigh) {
        size_t want = ps.file_left < kFileChunk ? (size_t)ps.file_left : kFileChunk;
        if (c->send.size - c->send.len < want && !mg_iobuf_resize(&c->send, c->send.len + want)) break;
        ssize_t n = read(ps.file_fd, c->send.buf + c->send.len, want);
        if (n <= 0) {
            // The file shrank or failed under us: the promised length cannot be kept.
            file_close(c);
            c->is_closing = 1;
            return;
        }
        c->send.len += (size_t)n;
        ps.file_left -= (uint64_t)n;
    }
    // Done: the manager resumes the requests that waited behind the file
    // (not from here: this may run inside the handler of the request that
    // is still being parsed).
    if (ps.file_fd >= 0 && ps.file_left == 0) file_close(c);
}

void lh_net::file_close(mg_connection* c) {
    ProtoState& ps = proto(c);
    if (ps.file_fd >= 0) close(ps.file_fd);
    ps.file_fd = -1;
    ps.file_left = 0;
}

bool lh_net::file_pending(mg_connection* c) { return proto(c).file_fd >= 0; }
