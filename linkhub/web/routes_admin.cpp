// The administrator password and the page's login: "/api/setAdminPassword",
// "/api/login", "/api/logout", "/api/getAdminState". No value of these
// requests is ever logged.
#include <string>

#include "auth/admin_password.h"
#include "log/elog.h"
#include "net/mg.h"
#include "web/admin_gate.h"
#include "web/admin_sessions.h"
#include "web/login_limiter.h"
#include "web/web_routes.h"

namespace web {
namespace {

// Room for one byte more than the longest password, so a longer one is
// seen as too long, never silently shortened.
constexpr size_t kPasswordBuf = auth::kMaxPasswordLength + 2;

void reply_msg(mg_connection* c, int status, const char* headers, const char* msg) {
    mg_http_reply(c, status, headers, "{\"code\": %d,\r\n\"msg\":\"%s\"}\r\n", status, msg);
}

std::string session_headers(const std::string& token) {
    return std::string("Set-Cookie: ") + kSessionCookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

constexpr const char* kEndSessionHeader = "Set-Cookie: lh_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict\r\n";

// The password check of the login and password routes: the address's wait
// and its count of wrong tries apply as they do to Basic credentials.
// Answers the refusal; true when password matches.
bool check_password(mg_connection* c, mg_http_message* hm, const char* password, const char* wrong_msg) {
    if (refuse_waiting(c)) return false;
    if (auth::admin_password_matches(password)) return true;
    login_limiter().wrong(c->rem);
    log_w("admin: wrong password");
    refuse_wrong(c, hm, wrong_msg);
    return false;
}

}  // namespace

void route_setAdminPassword(mg_connection* c, mg_http_message* hm) {
    if (foreign_origin(hm)) return refuse_foreign(c);
    char fresh[kPasswordBuf], current[kPasswordBuf];
    int fresh_len = form_var(hm, "new", fresh, sizeof fresh);
    form_var(hm, "current", current, sizeof current);
    if (auth::admin_password_set() && !check_password(c, hm, current, "wrong current password")) return;
    if (fresh_len == -1) return reply_msg(c, 400, "", "new password missing (empty clears it)");
    if (fresh_len == -3 || std::char_traits<char>::length(fresh) > auth::kMaxPasswordLength)
        return reply_msg(c, 400, "", "password longer than 127 characters");
    if (fresh_len > 0 && static_cast<size_t>(fresh_len) != std::char_traits<char>::length(fresh))
        return reply_msg(c, 400, "", "password with a NUL byte");
    std::string keep(session_cookie(hm));
    if (fresh[0] == '\0') {
        if (!auth::clear_admin_password()) return reply_msg(c, 500, "", "cannot clear the password");
        admin_sessions().close_others("");
        return reply_msg(c, 200, kEndSessionHeader, "admin password cleared");
    }
    if (std::char_traits<char>::length(fresh) < auth::kMinPasswordLength)
        return reply_msg(c, 400, "", "password shorter than 8 characters");
    if (!auth::set_admin_password(fresh)) return reply_msg(c, 500, "", "cannot store the password");
    // Other sessions were opened with the old password; the page that made
    // the change stays logged in.
    admin_sessions().close_others(keep);
    reply_msg(c, 200, "", "admin password set");
}

void route_login(mg_connection* c, mg_http_message* hm) {
    if (foreign_origin(hm)) return refuse_foreign(c);
    if (!auth::admin_password_set()) return reply_msg(c, 400, "", "no admin password is set");
    char password[kPasswordBuf];
    form_var(hm, "password", password, sizeof password);
    if (!check_password(c, hm, password, "wrong admin password")) return;
    std::string token = admin_sessions().open();
    if (token.empty()) return reply_msg(c, 500, "", "no session available");
    log_i("admin: page logged in");
    reply_msg(c, 200, session_headers(token).c_str(), "logged in");
}

void route_logout(mg_connection* c, mg_http_message* hm) {
    if (foreign_origin(hm)) return refuse_foreign(c);
    admin_sessions().close(session_cookie(hm));
    reply_msg(c, 200, kEndSessionHeader, "logged out");
}

void route_getAdminState(mg_connection* c, mg_http_message* hm) {
    bool set = auth::admin_password_set();
    bool in = set && admin_sessions().touch(session_cookie(hm));
    mg_http_reply(c, 200, "", "{\"code\": 200,\r\n\"password_set\":%s,\r\n\"logged_in\":%s}\r\n",
                  set ? "true" : "false", in ? "true" : "false");
}

}  // namespace web
