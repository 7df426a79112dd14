#include "links/ntrip_options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_replace.h"
#include "log/elog.h"
#include "sys_seam.h"

namespace ntrip {

namespace {

Options g_options;

constexpr size_t kFileMax = 256;  // the file is two short lines

void apply_line(const char* line, size_t len, Options& o) {
    const char* eq = static_cast<const char*>(std::memchr(line, '=', len));
    if (eq == nullptr) return;
    const size_t key_len = static_cast<size_t>(eq - line);
    char value[8] = {0};
    const size_t value_len = len - key_len - 1;
    if (value_len < sizeof value) std::memcpy(value, eq + 1, value_len);
    bool ok = true;
    if (key_len == 7 && std::memcmp(line, "version", 7) == 0)
        ok = parse_version(value, &o.version);
    else if (key_len == 3 && std::memcmp(line, "tls", 3) == 0)
        ok = parse_tls(value, &o.tls);
    if (!ok) log_w("ntrip options: value of %.*s not understood, default kept", static_cast<int>(key_len), line);
}

}  // namespace

const Options& options() { return g_options; }

bool parse_version(const char* text, uint8_t* out) {
    if (std::strcmp(text, "1") == 0) {
        *out = 1;
    } else if (std::strcmp(text, "2") == 0) {
        *out = 2;
    } else {
        return false;
    }
    return true;
}

bool parse_tls(const char* text, bool* out) {
    if (std::strcmp(text, "0") == 0) {
        *out = false;
    } else if (std::strcmp(text, "1") == 0) {
        *out = true;
    } else {
        return false;
    }
    return true;
}

void load_options() {
    Options o;
    const char* path = sys::path(sys::Path::ntrip_options);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        g_options = o;
        return;
    }
    char text[kFileMax + 1];
    const size_t n = std::fread(text, 1, kFileMax, f);
    std::fclose(f);
    size_t i = 0;
    while (i < n) {
        size_t e = i;
        while (e < n && text[e] != '\n') ++e;
        size_t len = e - i;
        if (len > 0 && text[i + len - 1] == '\r') --len;
        apply_line(text + i, len, o);
        i = e + 1;
    }
    g_options = o;
    log_i("ntrip options: version %d, tls %d", o.version, o.tls ? 1 : 0);
}

bool store_options(const Options& o) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "version=%d\ntls=%d\n", o.version, o.tls ? 1 : 0);
    const char* path = sys::path(sys::Path::ntrip_options);
    if (sys::replace_file(path, text, static_cast<size_t>(n), ".new", 0644) != sys::ReplaceResult::ok) {
        log_e("ntrip options: cannot store %s: %s", path, std::strerror(errno));
        return false;
    }
    g_options = o;
    log_i("ntrip options: version %d, tls %d (from the next login)", o.version, o.tls ? 1 : 0);
    return true;
}

void options_reset_for_tests() { g_options = Options{}; }

}  // namespace ntrip
