#include "links/cors_client.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "links/ntrip_client.h"
#include "links/ntrip_shared.h"
#include "log/elog.h"
#include "net/mg.h"
#include "state/config_records.h"
#include "state/lte_info.h"
#include "state/net_run_info.h"
#include "state/nmea_data.h"
#include "sys_seam.h"

namespace {

constexpr uint8_t kConnectLocal = 0;
constexpr uint32_t kInitConnectType = 0x40;  // InitFlag: connect type received
constexpr size_t kHostSize = 100;
constexpr size_t kUrlSize = 160;
constexpr size_t kRequestSize = 2048;

// One exchange: done flag and connection (the handler data).
struct CorsConn {
    uint8_t done;
    mg_connection* conn;
};

CorsConn c_res;
char s_url[kUrlSize];    // endpoint of the open exchange
char s_host[kHostSize];  // its host name (the Host header)
bool s_tls = false;
uint64_t s_deadline_ms = 0;  // of the open exchange
uint16_t s_port = kCorsServicePort;  // tests point it at a port of their own

CorsAccount& account() { return NET_run_info.account; }

bool has_position() { return NMEADATA.latitude != 0.0 && NMEADATA.longitude != 0.0; }

// The host line of the deployment file: "host" or "http://host" or
// "https://host" (TLS). Only host-name characters are taken; false when
// there is no usable host.
bool read_endpoint() {
    std::ifstream f(sys::path(sys::Path::cors_service));
    std::string line;
    if (!f || !std::getline(f, line)) return false;
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    s_tls = false;
    if (line.compare(i, 8, "https://") == 0) {
        s_tls = true;
        i += 8;
    } else if (line.compare(i, 7, "http://") == 0) {
        i += 7;
    }
    size_t n = 0;
    while (i + n < line.size() && n < kHostSize - 1 &&
           (std::isalnum(static_cast<unsigned char>(line[i + n])) || line[i + n] == '.' || line[i + n] == '-'))
        ++n;
    if (n == 0) return false;
    std::memcpy(s_host, line.data() + i, n);
    s_host[n] = '\0';
    std::snprintf(s_url, sizeof s_url, "%s://%s:%u%s", s_tls ? "https" : "http", s_host,
                  static_cast<unsigned>(s_port), kCorsServicePath);
    return true;
}

void drop_connection() {
    if (c_res.conn == nullptr) return;
    log_i("timer_ProcessCORS connected, mg_close_conn");
    c_res.conn->is_closing = 1;
    c_res.conn = nullptr;
}

void keep_connection(mg_mgr* mgr) {
    if (c_res.conn != nullptr) return;
    c_res.done = 0;
    if (!read_endpoint()) {
        log_w("timer_ProcessCORS no account service host in %s", sys::path(sys::Path::cors_service));
        return;
    }
    c_res.conn = mg_http_connect(mgr, s_url, cfn_ProcessCORS, &c_res);
    if (c_res.conn != nullptr)
        log_i("timer_ProcessCORS is connecting");
    else
        log_i("timer_ProcessCORS cant' open a connection");
}

// Copies a text of at most src_size bytes into a field, cut to its size.
void set_field(char* dst, size_t dst_size, const char* src, size_t src_len) {
    if (src_len >= dst_size) src_len = dst_size - 1;
    std::memcpy(dst, src, src_len);
    std::memset(dst + src_len, 0, dst_size - src_len);
}
#define SET(field, text, len) set_field(field, sizeof(field), text, len)

const char* find(const char* text, size_t len, const char* what) {
    return static_cast<const char*>(memmem(text, len, what, std::strlen(what)));
}

// A member's value: quoted ones begin with '"' right after the name and
// end at the first '"'; bare ones begin after the colon. Both end at a
// comma, CR, LF or '}' too. found is false when the member is absent (or a
// quoted one has no quote).
struct Member {
    bool found;
    const char* value;
    size_t len;
};

Member member(const char* text, size_t len, const char* name, bool quoted) {
    const char* m = find(text, len, name);
    if (m == nullptr) return {false, nullptr, 0};
    const char* p = m + std::strlen(name);
    const char* end = text + len;
    if (quoted) {
        if (p >= end || *p != '"') return {false, nullptr, 0};
        ++p;
    }
    const char* q = p;
    while (q < end && *q != ',' && *q != '\r' && *q != '\n' && *q != '}' && !(quoted && *q == '"')) ++q;
    return {true, p, static_cast<size_t>(q - p)};
}

// Reads a member into a field: a non-empty value replaces it; the log line
// is written whenever the member was found.
void take(const char* text, size_t len, const char* name, bool quoted, char* field, size_t size, const char* fmt) {
    Member v = member(text, len, name, quoted);
    if (!v.found) return;
    if (v.len) set_field(field, size, v.value, v.len);
    log_i(fmt, field);
}

void read_account(const char* text, size_t len) {
    CorsAccount& a = account();
    take(text, len, "\"IP\":", true, a.ip, sizeof a.ip, "CORSInfo_IP:%s");
    take(text, len, "\"Type\":", false, a.type, sizeof a.type, "cCORSInfo_Type:%s");
    take(text, len, "\"Port\":", false, a.port, sizeof a.port, "cCORSInfo_Port:%s");
    take(text, len, "\"AccessPoint\":", true, a.access_point, sizeof a.access_point, "cCORSInfo_AccessPoint:%s");
    // User name and password are held until both are read.
    char user[sizeof a.user_name] = {};
    char password[sizeof a.password] = {};
    Member u = member(text, len, "\"UseName\":", true);
    if (u.found) {
        SET(user, u.value, u.len);
        log_i("cCORSInfo_UseName:%s", user);
    }
    Member p = member(text, len, "\"Password\":", true);
    if (p.found) {
        SET(password, p.value, p.len);
        log_i("cCORSInfo_Password:%s", password);
    }
    if (user[0] == '\0') return;
    a.ready = 1;
    SET(a.user_name, user, std::strlen(user));
    SET(a.password, password, std::strlen(password));
    std::snprintf(a.user, sizeof a.user, "%s:%s", user, password);
    std::snprintf(a.credential, sizeof a.credential, "%s:%s", user, password);
}

void recycle_account() {
    CorsAccount& a = account();
    a.state = kCorsReset;
    std::memset(a.ip, 0, sizeof a.ip);
    std::memset(a.port, 0, sizeof a.port);
    std::memset(a.access_point, 0, sizeof a.access_point);
    std::memset(a.user_name, 0, sizeof a.user_name);
    std::memset(a.password, 0, sizeof a.password);
    std::memset(a.user, 0, sizeof a.user);
    std::memset(a.credential, 0, sizeof a.credential);
}

void send_request(mg_connection* c) {
    char request[kRequestSize];
    const size_t n = cors_build_request(s_host, std::strlen(s_host), request, sizeof request);
    if (n) mg_send(c, request, n);
}

}  // namespace

size_t cors_build_request(const char* host, size_t host_len, char* buffer, size_t size) {
    const CorsAccount& a = account();
    const SysInfoConfig& cfg = SysInfoConfig_current;
    if (!has_position() || (a.state != kCorsRequest && a.state != kCorsUsing)) return 0;
    const LTEInfoTexts lte = LTEInfo.texts();
    char body[1024];
    ntrip::Request b{body, sizeof body, 0, true};
    b.add(
        "TerminalType=T&TerminalIMEI=%.*s&TerminalID=%.*s&Process=%s&TerminalLat=%.11lf&TerminalLon=%.11lf"
        "&TerminalHgt=%f&AccountInfo=",
        static_cast<int>(ntrip::text_len(lte.IMEI, sizeof lte.IMEI)), lte.IMEI,
        static_cast<int>(ntrip::text_len(cfg.SERIAL, sizeof cfg.SERIAL)), cfg.SERIAL,
        a.state == kCorsRequest ? "AccountRequest" : "AccountUsing", NMEADATA.latitude, NMEADATA.longitude,
        NMEADATA.altitude);
    if (a.state == kCorsRequest) {
        b.add("{}");
    } else {
#define T(f) static_cast<int>(ntrip::text_len(a.f, sizeof a.f)), a.f
        b.add(
            "{\"Type\":%.*s,\"IP\":\"%.*s\",\"Port\":%.*s,\"AccessPoint\":\"%.*s\",\"UserName\":\"%.*s\","
            "\"Password\":\"%.*s\"}",
            T(type), T(ip), T(port), T(access_point), T(user_name), T(password));
#undef T
    }
    ntrip::Request r{buffer, size, 0, true};
    r.add(
        "POST %s HTTP/1.0\r\nHost: %.*s\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
        "Content-Length: %d\r\n\r\n",
        kCorsServicePath, static_cast<int>(host_len), host, static_cast<int>(b.len));
    const size_t header_len = r.len;
    r.add("%s", body);
    if (!b.ok || !r.ok) {
        log_e("cfn_ProcessCORS request too long");
        return 0;
    }
    log_v("%.*s", static_cast<int>(header_len), buffer);
    log_v("%s", body);
    return r.len;
}

void Process_CORSInfo(const char* reply, size_t len) {
    if ((find(reply, len, "RequestSuccess") || find(reply, len, "ReplaceSuccess")) &&
        find(reply, len, "AccountInfo\":")) {
        read_account(reply, len);
    } else if (find(reply, len, "ForceRecycle")) {
        recycle_account();
    } else {
        log_i("Process_CORSInfo data:%.*s", static_cast<int>(len), reply);
    }
}

void timer_ProcessCORS(void* arg) {
    mg_mgr* mgr = static_cast<mg_mgr*>(arg);
    const SysInfoConfig& cfg = SysInfoConfig_current;
    CorsAccount& a = account();
    if (GetNtripConnect() != 1) {
        drop_connection();
        return;
    }
    bool keep = false;
    switch (a.state) {
        case kCorsReset:
            a.ready = 0;
            a.state = kCorsWaitInit;
            break;
        case kCorsWaitInit:
            if (cfg.InitFlag & kInitConnectType) a.state = kCorsWaitCloud;
            break;
        case kCorsWaitCloud:
            if (cfg.ConnectType != kConnectLocal) a.state = kCorsWaitPosition;
            break;
        case kCorsWaitPosition:
            if (has_position()) {
                a.ready = 0;
                a.state = kCorsRequest;
            }
            break;
        case kCorsRequest:
            keep = true;
            if (a.ready == 1) {
                a.state = kCorsUsing;
                a.ready = 0;
            }
            break;
        case kCorsUsing:
            keep = true;
            if (a.ready == 1) a.ready = 0;
            break;
        default: a.state = kCorsReset; break;
    }
    if (keep)
        keep_connection(mgr);
    else
        drop_connection();
}

void cfn_ProcessCORS(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    CorsConn* res = static_cast<CorsConn*>(fn_data);
    switch (ev) {
        case MG_EV_OPEN:
            s_deadline_ms = mg_millis() + kCorsExchangeMs;
            if (s_tls) {
                mg_tls_opts opts{sys::path(sys::Path::cors_ca), nullptr};
                mg_tls_init(c, &opts);
            }
            break;
        case MG_EV_POLL:
            // A service that accepts and then never answers would hold the
            // one exchange open for good: the deadline covers the reply too.
            if (c == res->conn && !c->is_closing && mg_millis() > s_deadline_ms) {
                if (c->is_resolving || c->is_connecting)
                    mg_error(c, "cfn_ProcessCORS Connect timeout");
                else if (!res->done)
                    mg_error(c, "cfn_ProcessCORS reply timeout");
            }
            break;
        case MG_EV_CONNECT: send_request(c); break;
        case MG_EV_READ: log_i("cfn_ProcessCORS got datas: %d", static_cast<int>(*static_cast<long*>(ev_data))); break;
        case MG_EV_HTTP_MSG: {
            const mg_http_message* hm = static_cast<mg_http_message*>(ev_data);
            Process_CORSInfo(hm->message.ptr, hm->message.len);
            c->is_closing = 1;
            res->done = 1;
            break;
        }
        case MG_EV_ERROR:
            log_e("cfn_ProcessCORS error: %s", static_cast<const char*>(ev_data));
            res->done = 1;
            break;
        case MG_EV_CLOSE:
            log_i("cfn_ProcessCORS disconnected");
            if (res->conn == c) res->conn = nullptr;
            break;
        default: break;
    }
}

void cors_client_use_port_for_tests(uint16_t port) { s_port = port ? port : kCorsServicePort; }

void cors_client_reset_for_tests() {
    c_res = CorsConn{};
    s_url[0] = s_host[0] = '\0';
    s_tls = false;
    s_deadline_ms = 0;
}
