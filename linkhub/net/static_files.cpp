// Static file service: a directory tree with index files, or one file by
// path. File bodies are streamed: the send buffer is topped up from disk as
// it drains, so a large download never sits in memory at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp4", "video/mp4"},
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

// Sends the open regular file fd (st: its status) with status 200, typed
// by the name it was asked for (type_name); takes fd.
void send_open_file(mg_connection* c, mg_http_message* hm, int fd, const struct stat& st, const std::string& type_name,
                    const mg_http_serve_opts* opts) {
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%sContent-Length: %llu\r\n\r\n",
              mime_type(type_name, opts ? opts->mime_types : nullptr).c_str(), extra, (unsigned long long)st.st_size);
    if (mg_vcasecmp(&hm->method, "HEAD") == 0 || st.st_size == 0) {
        close(fd);
        return;
    }
    file_close(c);
    ProtoState& ps = proto(c);
    ps.file_fd = fd;
    ps.file_left = (uint64_t)st.st_size;
    file_refill(c);
}

// Opens path for reading (never blocking on a FIFO); -1 when it cannot.
int open_file(const std::string& path, struct stat* st) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends path with status 200, typed by the name it was asked for (type_name);
// false when it is no readable regular file.
bool send_file(mg_connection* c, mg_http_message* hm, const std::string& path, const std::string& type_name,
               const mg_http_serve_opts* opts) {
    struct stat st;
    int fd = open_file(path, &st);
    if (fd < 0) return false;
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    send_open_file(c, hm, fd, st, type_name, opts);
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

// The root's real path, looked up again at most once a second (a busy
// server asks for it on every request).
constexpr uint64_t kRootRealPathMaxAgeMs = 1000;

bool root_real_path(const char* root, std::string* out) {
    static std::string key, real;
    static uint64_t at = 0;
    static bool ok = false;
    uint64_t now = mg_millis();
    if (key != root || now - at >= kRootRealPathMaxAgeMs || now < at) {
        char* r = realpath(root, nullptr);
        key = root;
        at = now;
        ok = r != nullptr;
        real = r ? r : "";
        free(r);
        if (ok && real.back() != '/') real += '/';  // "/www" must not admit "/www2/x"
    }
    *out = real;
    return ok;
}

// The real path (links resolved) of the open file fd, named path.
bool fd_real_path(int fd, const std::string& path, std::string* out) {
    char link[64], buf[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n > 0 && (size_t)n < sizeof buf && buf[0] == '/') {
        out->assign(buf, (size_t)n);
        return true;
    }
    char* p = realpath(path.c_str(), nullptr);  // no /proc
    if (!p) return false;
    *out = p;
    free(p);
    return true;
}

}  // namespace

void mg_http_serve_file(mg_connection* c, mg_http_message* hm, const char* path, const mg_http_serve_opts* opts) {
    if (!c || is_closed(c)) return;
    if (!path || !send_file(c, hm, path, path, opts)) not_found(c, hm, opts);
}

namespace {

// Small files served lately stay open, so a busy page costs one stat() and
// one pread() a request instead of open, fstat, readlink, read and close.
// An entry is used only while the path still leads to the very same file,
// unchanged (device, inode, size, modification and change times), so
// what is sent is always what is on disk now.
constexpr size_t kFileCacheEntries = 16;    // descriptors held (within kReservedFds)
constexpr off_t kFileCacheMaxSize = 65536;  // larger files are streamed as before

struct CachedFile {
    std::string path;  // root + request path (index.html appended for directories)
    int fd = -1;
    struct stat st {};
    uint64_t used = 0;
};
std::vector<CachedFile> g_file_cache;
uint64_t g_file_cache_clock = 0;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

CachedFile* cache_find(const std::string& path, const struct stat& st) {
    for (auto& e : g_file_cache)
        if (e.path == path) {
            if (same_file(e.st, st)) return &e;
            close(e.fd);
            e = g_file_cache.back();
            g_file_cache.pop_back();
            return nullptr;
        }
    return nullptr;
}

// Keeps a copy of fd for path (the file was found inside the root).
void cache_add(const std::string& path, int fd, const struct stat& st) {
    if (st.st_size > kFileCacheMaxSize) return;
    for (auto& e : g_file_cache)
        if (e.path == path) {  // replaced or unreadable: the new copy takes its place
            close(e.fd);
            e = g_file_cache.back();
            g_file_cache.pop_back();
            break;
        }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    if (g_file_cache.size() >= kFileCacheEntries) {
        auto lru = std::min_element(g_file_cache.begin(), g_file_cache.end(),
                                    [](const CachedFile& a, const CachedFile& b) { return a.used < b.used; });
        close(lru->fd);
        *lru = g_file_cache.back();
        g_file_cache.pop_back();
    }
    g_file_cache.push_back(CachedFile{path, copy, st, ++g_file_cache_clock});
}

// Answers from a cached file; false (nothing queued) when it reads short.
bool send_cached(mg_connection* c, mg_http_message* hm, CachedFile& e, const mg_http_serve_opts* opts) {
    const size_t start = c->send.len;
    const char* extra = opts && opts->extra_headers ? opts->extra_headers : "";
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%sContent-Length: %llu\r\n\r\n",
              mime_type(e.path, opts ? opts->mime_types : nullptr).c_str(), extra, (unsigned long long)e.st.st_size);
    e.used = ++g_file_cache_clock;
    const size_t n = (size_t)e.st.st_size;
    if (mg_vcasecmp(&hm->method, "HEAD") == 0 || n == 0) return true;
    if (c->send.size - c->send.len < n && !mg_iobuf_resize(&c->send, c->send.len + n)) {
        c->send.len = start;
        return false;
    }
    ssize_t got = pread(e.fd, c->send.buf + c->send.len, n, 0);
    if (got != (ssize_t)n) {
        c->send.len = start;
        return false;
    }
    c->send.len += n;
    return true;
}

}  // namespace

void mg_http_serve_dir(mg_connection* c, mg_http_message* hm, const mg_http_serve_opts* opts) {
    if (!c || is_closed(c)) return;
    std::string rel;
    if (!opts || !opts->root_dir || !safe_path(hm->uri, &rel)) return not_found(c, hm, opts);
    std::string path = opts->root_dir;
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += rel;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        std::string named = path;
        if (S_ISDIR(st.st_mode)) {
            if (named.back() != '/') named += '/';
            named += "index.html";
        }
        CachedFile* e = named == path || stat(named.c_str(), &st) == 0 ? cache_find(named, st) : nullptr;
        if (e && send_cached(c, hm, *e, opts)) return;
    }
    // Open first, then check where the open file really lies: no gap
    // between the check and the file sent.
    int fd = open_file(path, &st);
    if (fd >= 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        if (path.back() != '/') path += '/';
        path += "index.html";
        fd = open_file(path, &st);
    }
    std::string root, real;
    if (fd >= 0 && S_ISREG(st.st_mode) && root_real_path(opts->root_dir, &root) && fd_real_path(fd, path, &real) &&
        real.compare(0, root.size(), root) == 0) {
        cache_add(path, fd, st);
        return send_open_file(c, hm, fd, st, path, opts);
    }
    if (fd >= 0) close(fd);
    not_found(c, hm, opts);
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
