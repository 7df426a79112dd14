#include "auth/admin_password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/elog.h"
#include "sys_seam.h"

namespace auth {
namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr size_t kMaxRecordText = 256;

struct Record {
    bool present = false;  // a file is there
    bool valid = false;    // and it parsed
    unsigned iterations = 0;
    unsigned char salt[kSaltBytes] = {};
    unsigned char hash[kHashBytes] = {};
};

// What the file held when it was last read, and the file's identity then,
// so a change made outside this process (a shell command) is seen too.
struct Cache {
    bool loaded = false;
    struct stat st {};
    Record rec;
};
Cache g_cache;

// A digest of the last password that matched, keyed by a secret of this
// process, so a client repeating its Basic credential costs a keyed hash,
// not a derivation. Never the password itself.
struct GoodCredential {
    bool known = false;
    unsigned char key[32] = {};
    unsigned char mac[32] = {};
    Record rec;  // the record it matched
};
GoodCredential g_good;

std::string to_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool from_hex(std::string_view text, unsigned char* out, size_t n) {
    if (text.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool derive(std::string_view password, const unsigned char* salt, unsigned iterations, unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltBytes,
                             static_cast<int>(iterations), EVP_sha256(), kHashBytes, out) == 1;
}

// "pbkdf2-sha256$<count>$<salt hex>$<hash hex>", one line.
bool parse(std::string_view text, Record& rec) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t a = text.find('$');
    size_t b = a == std::string_view::npos ? a : text.find('$', a + 1);
    size_t c = b == std::string_view::npos ? b : text.find('$', b + 1);
    if (c == std::string_view::npos || text.substr(0, a) != kScheme) return false;
    std::string count(text.substr(a + 1, b - a - 1));
    if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos) return false;
    rec.iterations = static_cast<unsigned>(std::strtoul(count.c_str(), nullptr, 10));
    if (rec.iterations == 0) return false;
    return from_hex(text.substr(b + 1, c - b - 1), rec.salt, kSaltBytes) &&
           from_hex(text.substr(c + 1), rec.hash, kHashBytes);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const Record& current() {
    const char* path = sys::path(sys::Path::admin_password);
    struct stat st {};
    if (stat(path, &st) != 0) {
        g_cache = Cache{};
        g_cache.loaded = true;  // no file: no password (stat fails the same way next time)
        return g_cache.rec;
    }
    if (g_cache.loaded && g_cache.rec.present && same_file(st, g_cache.st)) return g_cache.rec;
    g_cache = Cache{};
    g_cache.loaded = true;
    g_cache.st = st;
    g_cache.rec.present = true;
    char text[kMaxRecordText] = {};
    FILE* f = std::fopen(path, "re");
    size_t n = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
    if (f) std::fclose(f);
    g_cache.rec.valid = parse(std::string_view(text, n), g_cache.rec);
    if (!g_cache.rec.valid) log_e("admin password record %s is damaged: no password matches it", path);
    return g_cache.rec;
}

bool same_record(const Record& a, const Record& b) {
    return a.valid && b.valid && a.iterations == b.iterations && std::memcmp(a.salt, b.salt, kSaltBytes) == 0 &&
           std::memcmp(a.hash, b.hash, kHashBytes) == 0;
}

bool keyed_digest(std::string_view password, unsigned char* mac) {
    if (!g_good.known && !random_bytes(g_good.key, sizeof g_good.key)) return false;
    unsigned len = 0;
    return HMAC(EVP_sha256(), g_good.key, sizeof g_good.key, reinterpret_cast<const unsigned char*>(password.data()),
                password.size(), mac, &len) != nullptr;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The folder of path, synced so a rename in it survives a power cut.
void sync_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool random_bytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::string random_hex(size_t n) {
    std::string raw(n, '\0');
    if (!random_bytes(raw.data(), n)) return {};
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), n);
}

bool equal_in_constant_time(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

std::string admin_password_record(std::string_view password, const unsigned char* salt, unsigned iterations) {
    unsigned char hash[kHashBytes];
    if (!derive(password, salt, iterations, hash)) return {};
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + to_hex(salt, kSaltBytes) + "$" +
           to_hex(hash, kHashBytes) + "\n";
}

// Temporary file beside the record, flushed, then renamed over it: a kill
// at any point leaves the old record or the new one.
bool store_admin_password_record(const std::string& text) {
    std::string path = sys::path(sys::Path::admin_password);
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_e("admin password: cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        log_e("admin password: cannot store %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    sync_folder(path);
    return true;
}

bool admin_password_set() { return current().present; }

bool admin_password_matches(std::string_view password) {
    const Record& rec = current();
    if (!rec.valid) return false;
    unsigned char mac[32];
    bool have_mac = keyed_digest(password, mac);
    if (have_mac && g_good.known && same_record(g_good.rec, rec) && CRYPTO_memcmp(mac, g_good.mac, sizeof mac) == 0)
        return true;
    unsigned char hash[kHashBytes];
    if (!derive(password, rec.salt, rec.iterations, hash)) return false;
    if (CRYPTO_memcmp(hash, rec.hash, kHashBytes) != 0) return false;
    if (have_mac) {
        std::memcpy(g_good.mac, mac, sizeof mac);
        g_good.rec = rec;
        g_good.known = true;
    }
    return true;
}

bool set_admin_password(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (!random_bytes(salt, sizeof salt)) return false;
    std::string text = admin_password_record(password, salt, kPbkdf2Iterations);
    if (text.empty() || !store_admin_password_record(text)) return false;
    g_cache = Cache{};  // read back (and its identity taken) on the next use
    g_good.known = false;
    log_i("admin password set");
    return true;
}

bool clear_admin_password() {
    const char* path = sys::path(sys::Path::admin_password);
    if (unlink(path) != 0 && errno != ENOENT) {
        log_e("admin password: cannot remove %s: %s", path, std::strerror(errno));
        return false;
    }
    g_cache = Cache{};
    g_good.known = false;
    log_i("admin password cleared");
    return true;
}

}  // namespace auth
