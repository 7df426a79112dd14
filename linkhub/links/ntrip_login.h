// Why a caster login did not (or did) work, told from the caster's reply,
// and when the next attempt may start. Pure logic, no I/O: the NTRIP
// client feeds it replies and outcomes; its reason goes to the log, the
// alarm text and /api/status.
//
// Back-off: a refused login (wrong credentials, unknown mount point, mount
// point taken, no useful reply) waits 1 s before the next attempt, and
// each further refusal doubles the wait up to 30 s. A session that worked
// resets it; a caster that closes after streaming, or a connection that
// cannot be made (caster down), is retried at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntrip {

enum class LoginReason : uint8_t {
    None = 0,          // nothing tried yet, or the link is not wanted
    Connecting,        // connection or login under way
    LoggedIn,          // the caster accepted the login
    WrongCredentials,  // 401 / 403, "ERROR - Bad Password"
    UnknownMountPoint, // 404, a sourcetable instead of the stream, "ERROR - Bad Mountpoint"
    MountPointTaken,   // 409, "ERROR - Mount Point Taken or Invalid"
    Refused,           // any other error status or "ERROR" reply
    NoReply,           // closed or silent without an answer to the login
    ConnectTimeout,    // the TCP connection was not made within the deadline
    BadSetting,        // a configured text that cannot go into a request line
    CertVerifyFailed,  // TLS: the caster's certificate failed verification
    TlsFailed,         // TLS: the handshake failed otherwise (no TLS on that port, ...)
};

// Short lower-case text of a reason ("wrong credentials", ...).
const char* login_reason_text(LoginReason r);

// True for the reasons that count as a refusal (back-off).
bool is_refusal(LoginReason r);
// True for the reasons that say why the link is down (a refusal or a
// connect time-out): they stand while the next attempts are made, until a
// login works or the link is no longer wanted.
bool tells_why_down(LoginReason r);

// What the reply received so far (text, len bytes, not NUL-terminated)
// says about a login: a refusal reason, LoggedIn for "ICY 200 OK" / an
// "OK" status, or None while the status line is not complete. A
// sourcetable in answer to a mount point request means the mount point is
// unknown (mount_request true; a list request wants exactly that).
LoginReason classify_login_reply(const char* text, size_t len, bool mount_request);

class LoginBackoff {
public:
    static constexpr int64_t kFirstMs = 1000;
    static constexpr int64_t kLongestMs = 30000;

    // A refused login at now_ms: the next attempt waits the current step,
    // and the step doubles (up to kLongestMs).
    void refused(int64_t now_ms);
    // A login that worked: the next attempt may start at once, step 1 s.
    void worked();
    // New settings (caster, mount point, user, work mode): what was refused
    // before says nothing about them, so the same as worked().
    void reset() { worked(); }
    bool may_connect(int64_t now_ms) const { return now_ms >= next_ms_; }
    // The wait the last refusal set (0 before any).
    int64_t last_wait_ms() const { return last_wait_ms_; }

private:
    int64_t step_ms_ = kFirstMs;
    int64_t next_ms_ = 0;
    int64_t last_wait_ms_ = 0;
};

}  // namespace ntrip
