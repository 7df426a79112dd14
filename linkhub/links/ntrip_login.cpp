#include "links/ntrip_login.h"

#include <cstring>

namespace ntrip {

namespace {

bool has(const char* text, size_t len, const char* what) {
    return memmem(text, len, what, std::strlen(what)) != nullptr;
}

bool starts(const char* text, size_t len, const char* what) {
    const size_t n = std::strlen(what);
    return len >= n && std::memcmp(text, what, n) == 0;
}

// The status code of "HTTP/1.x NNN ..." / "ICY NNN ..." / "RTSP/1.0 NNN",
// or 0 when the line is no status line.
int status_code(const char* line, size_t len) {
    if (!starts(line, len, "HTTP/") && !starts(line, len, "ICY ") && !starts(line, len, "RTSP/")) return 0;
    const char* sp = static_cast<const char*>(std::memchr(line, ' ', len));
    if (sp == nullptr) return 0;
    size_t i = static_cast<size_t>(sp - line) + 1;
    int code = 0, digits = 0;
    for (; i < len && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) code = code * 10 + (line[i] - '0');
    return digits == 3 ? code : 0;
}

}  // namespace

const char* login_reason_text(LoginReason r) {
    switch (r) {
        case LoginReason::None: return "idle";
        case LoginReason::Connecting: return "connecting";
        case LoginReason::LoggedIn: return "logged in";
        case LoginReason::WrongCredentials: return "wrong credentials";
        case LoginReason::UnknownMountPoint: return "unknown mount point";
        case LoginReason::MountPointTaken: return "mount point taken";
        case LoginReason::Refused: return "login refused";
        case LoginReason::NoReply: return "no reply to the login";
        case LoginReason::ConnectTimeout: return "connect timed out";
        case LoginReason::BadSetting: return "setting not usable in a request";
        case LoginReason::CertVerifyFailed: return "certificate verify failed";
        case LoginReason::TlsFailed: return "TLS handshake failed";
    }
    return "unknown";
}

bool is_refusal(LoginReason r) {
    switch (r) {
        case LoginReason::WrongCredentials:
        case LoginReason::UnknownMountPoint:
        case LoginReason::MountPointTaken:
        case LoginReason::Refused:
        case LoginReason::NoReply:
        case LoginReason::BadSetting:
        case LoginReason::CertVerifyFailed:
        case LoginReason::TlsFailed: return true;
        default: return false;
    }
}

bool tells_why_down(LoginReason r) { return is_refusal(r) || r == LoginReason::ConnectTimeout; }

LoginReason classify_login_reply(const char* text, size_t len, bool mount_request) {
    // Only the first line decides, once it is whole.
    const char* eol = static_cast<const char*>(std::memchr(text, '\n', len));
    if (eol == nullptr) return LoginReason::None;
    const size_t n = static_cast<size_t>(eol - text);
    if (has(text, n, "ICY 200 OK")) return LoginReason::LoggedIn;
    if (starts(text, n, "SOURCETABLE 200 OK"))
        return mount_request ? LoginReason::UnknownMountPoint : LoginReason::LoggedIn;
    if (starts(text, n, "ERROR")) {
        if (has(text, n, "Taken")) return LoginReason::MountPointTaken;
        if (has(text, n, "Password")) return LoginReason::WrongCredentials;
        if (has(text, n, "Mount")) return LoginReason::UnknownMountPoint;
        return LoginReason::Refused;
    }
    const int code = status_code(text, n);
    if (code >= 200 && code < 300) return LoginReason::LoggedIn;
    if (code == 401 || code == 403) return LoginReason::WrongCredentials;
    if (code == 404) return LoginReason::UnknownMountPoint;
    if (code == 409) return LoginReason::MountPointTaken;
    if (code >= 300) return LoginReason::Refused;
    if (starts(text, n, "OK")) return LoginReason::LoggedIn;  // some casters answer a source so
    return LoginReason::Refused;                              // a first line that is no answer
}

void LoginBackoff::refused(int64_t now_ms) {
    last_wait_ms_ = step_ms_;
    next_ms_ = now_ms + step_ms_;
    step_ms_ = step_ms_ * 2 > kLongestMs ? kLongestMs : step_ms_ * 2;
}

void LoginBackoff::worked() {
    step_ms_ = kFirstMs;
    next_ms_ = 0;
    last_wait_ms_ = 0;
}

}  // namespace ntrip
