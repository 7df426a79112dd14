#include "web/admin_gate.h"

#include <cstdio>
#include <set>

#include "auth/admin_password.h"
#include "log/elog.h"
#include "net/mg.h"
#include "web/admin_sessions.h"
#include "web/login_limiter.h"

namespace web {
namespace {

AdminSessions g_sessions;
LoginLimiter g_limiter;
std::set<unsigned long> g_board_writers;  // WebSocket connection ids

constexpr const char* kAdminUser = "admin";

int base64_value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

// Standard base64 with optional '=' padding; false on any other byte.
bool base64_decode(std::string_view in, std::string& out) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : in) {
        int v = base64_value(ch);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// "host[:port]" of "scheme://host[:port][/...]", or empty.
std::string_view authority_of(std::string_view url) {
    size_t p = url.find("://");
    if (p == std::string_view::npos) return {};
    url.remove_prefix(p + 3);
    return url.substr(0, url.find('/'));
}

// The password of an "Authorization: Basic" header for user admin.
// Returns false when the header is no Basic credential of that user.
bool basic_password(const mg_str& header, std::string& password) {
    std::string_view v = trim(header.view());
    if (v.size() < 6 || !same_text_ignoring_case(v.substr(0, 6), "basic ")) return false;
    std::string pair;
    if (!base64_decode(trim(v.substr(6)), pair)) return false;
    size_t colon = pair.find(':');
    if (colon == std::string::npos || pair.compare(0, colon, kAdminUser) != 0) return false;
    password = pair.substr(colon + 1);
    return true;
}

void reply(mg_connection* c, int status, const char* headers, const char* msg) {
    mg_http_reply(c, status, headers, "{\"code\": %d,\r\n\"msg\":\"%s\"}\r\n", status, msg);
}

}  // namespace

AdminSessions& admin_sessions() { return g_sessions; }
LoginLimiter& login_limiter() { return g_limiter; }

bool foreign_origin(mg_http_message* hm) {
    const mg_str* host = mg_http_get_header(hm, "Host");
    const mg_str* from = mg_http_get_header(hm, "Origin");
    if (!from) from = mg_http_get_header(hm, "Referer");
    if (!from) return false;
    // "Origin: null" (a sandboxed frame, a file) is foreign too.
    return !host || !same_text_ignoring_case(authority_of(trim(from->view())), trim(host->view()));
}

void refuse_foreign(mg_connection* c) {
    log_w("admin: cross-site request refused");
    reply(c, 403, "", "cross-site request refused");
}

void refuse_wrong(mg_connection* c, mg_http_message* hm, const char* msg) {
    const char* challenge = "WWW-Authenticate: Basic realm=\"receiver module\", charset=\"UTF-8\"\r\n";
    reply(c, 401, mg_http_get_header(hm, "X-Requested-With") ? "" : challenge, msg);
}

bool refuse_waiting(mg_connection* c) {
    unsigned ms = g_limiter.wait_ms(c->rem);
    if (ms == 0) return false;
    unsigned s = (ms + 999) / 1000;
    char headers[64];
    snprintf(headers, sizeof headers, "Retry-After: %u\r\n", s);
    mg_http_reply(c, 429, headers, "{\"code\": %d,\r\n\"msg\":\"too many wrong passwords, wait %u s\"}\r\n", 429, s);
    return true;
}

std::string_view session_cookie(mg_http_message* hm) {
    const mg_str* h = mg_http_get_header(hm, "Cookie");
    if (!h) return {};
    std::string_view rest = h->view();
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == kSessionCookie) return item.substr(eq + 1);
    }
    return {};
}

Verdict admin_verdict(mg_connection* c, mg_http_message* hm, SessionMiss miss) {
    if (!auth::admin_password_set()) return Verdict::open;
    if (foreign_origin(hm)) {
        refuse_foreign(c);
        return Verdict::refused;
    }
    if (const mg_str* authz = mg_http_get_header(hm, "Authorization")) {
        if (refuse_waiting(c)) return Verdict::refused;
        std::string password;
        if (basic_password(*authz, password) && auth::admin_password_matches(password)) return Verdict::granted;
        g_limiter.wrong(c->rem);
        log_w("admin: wrong credentials");
        refuse_wrong(c, hm, "wrong admin credentials");
        return Verdict::refused;
    }
    std::string_view token = session_cookie(hm);
    if (token.empty()) return Verdict::no_credentials;
    if (!g_sessions.touch(token)) {
        if (miss == SessionMiss::no_credentials) return Verdict::no_credentials;
        refuse_wrong(c, hm, "session expired, log in again");
        return Verdict::refused;
    }
    // The session's cookie goes with every request the browser sends here;
    // only the page's own ones name it as their origin.
    if (!mg_http_get_header(hm, "Origin") && !mg_http_get_header(hm, "Referer")) {
        refuse_foreign(c);
        return Verdict::refused;
    }
    return Verdict::granted;
}

bool admin_may_run(mg_connection* c, mg_http_message* hm) {
    switch (admin_verdict(c, hm)) {
        case Verdict::open:
        case Verdict::granted: return true;
        case Verdict::no_credentials: refuse_wrong(c, hm, "admin password required"); return false;
        case Verdict::refused: return false;
    }
    return false;
}

void admin_allow_board_writes(mg_connection* c) { g_board_writers.insert(c->id); }

bool admin_board_writes_allowed(mg_connection* c) {
    return g_board_writers.count(c->id) != 0 || !auth::admin_password_set();
}

void admin_forget(mg_connection* c) { g_board_writers.erase(c->id); }

}  // namespace web
