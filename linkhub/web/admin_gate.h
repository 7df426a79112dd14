// Who may change the module: the checks that stand in front of the routes
// marked for the administrator in fn_POST's route table, and the
// administrator's login state (sessions, wrong-password limiter) that the
// login and password routes share with them. Everything is open while no
// administrator password is set. Main loop only.
#pragma once

#include <string>
#include <string_view>

struct mg_connection;
struct mg_http_message;

namespace web {

class AdminSessions;
class LoginLimiter;

enum class Verdict {
    open,            // no password is set
    granted,         // Basic credentials or the page's session, from the page's own origin
    no_credentials,  // none offered (not answered yet)
    refused,         // wrong, waiting, foreign origin or unknown session: answered
};

// Looks at the request's credentials and origin; answers every refusal
// itself (401 with WWW-Authenticate, 403, 429 with Retry-After). With
// SessionMiss::no_credentials an ended or unknown session cookie counts as
// no credentials instead of a refusal (the page's console, which may read
// without them).
enum class SessionMiss { refuse, no_credentials };
Verdict admin_verdict(mg_connection* c, mg_http_message* hm, SessionMiss miss = SessionMiss::refuse);

// Whether a route marked for the administrator may run; answers the
// refusal (no credentials: 401 with WWW-Authenticate) when it may not.
bool admin_may_run(mg_connection* c, mg_http_message* hm);

// The request's Origin (or, without one, its Referer) names another site
// than the Host it was sent to. A request with neither is not foreign.
bool foreign_origin(mg_http_message* hm);
// Answers 403 for a request from another site.
void refuse_foreign(mg_connection* c);
// Answers 401 for a wrong password, with WWW-Authenticate unless the
// module's page sent the request (it asks with its own login form).
void refuse_wrong(mg_connection* c, mg_http_message* hm, const char* msg);
// Answers 429 with Retry-After when a.rem has to wait after wrong
// passwords; true when it did.
bool refuse_waiting(mg_connection* c);

// The session token in the request's cookie (empty when none).
std::string_view session_cookie(mg_http_message* hm);
constexpr const char* kSessionCookie = "lh_session";

// WebSocket connections allowed to write to the board (granted when
// they were upgraded); forgotten when the connection closes.
void admin_allow_board_writes(mg_connection* c);
bool admin_board_writes_allowed(mg_connection* c);
void admin_forget(mg_connection* c);

AdminSessions& admin_sessions();
LoginLimiter& login_limiter();

}  // namespace web
