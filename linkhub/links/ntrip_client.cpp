#include "links/ntrip_client.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "links/link_source.h"
#include "links/ntrip_login.h"
#include "links/ntrip_options.h"
#include "links/ntrip_shared.h"
#include "links/ntrip_v2.h"
#include "links/rtcm_forward.h"
#include "links/sourcetable.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "net/mg.h"
#include "shm_ring.h"
#include "state/config_records.h"
#include "state/link_alarm.h"
#include "state/link_counters.h"
#include "state/net_run_info.h"
#include "state/receiver_rings.h"
#include "state/version.h"
#include "sys_seam.h"

NTRIPParser_t NTRIPParser;

namespace {

using ntrip::ClientConn;
using ntrip::detect_change;
using ntrip::drain;
using ntrip::kTextSize;
using ntrip::kWorkBase;
using ntrip::kWorkRover;
using ntrip::now_sec;
using ntrip::same_Aa;
using ntrip::text_len;
constexpr uint8_t kDataLinkNetwork = 16;
constexpr uint8_t kConnectLocal = 0;
constexpr uint8_t kConnectCloud = 1;
constexpr uint8_t kConnectRadidu = 2;
constexpr uint32_t kInitConnectType = 0x40;  // InitFlag: connect type received
constexpr int64_t kSilenceSec = 10;          // no reply / no corrections
constexpr int64_t kSilenceCeilingSec = 3600;
constexpr int64_t kGgaPeriodSec = 4;  // "more than 4 s": every 5 s

// Parameter source of the timer (sStatus).
enum SourceState : uint8_t { kWaitInit = 0, kChooseSource = 1, kWaitAccount = 2, kRunning = 3 };

char s_conn_Ntrip_Cur[kTextSize];
char s_conn_Pre[kTextSize];
char s_Ntrip_MountPoint_Pre[kTextSize];
char s_Ntrip_usrpsw_Pre[kTextSize];
uint8_t s_work_mode_pre = 0;                            // work mode of the last (re)connect; 0 none yet
char s_Ntrip_cred_Pre[sizeof NtripTarget::credential];  // credential of the last (re)connect
bool s_cred_seen = false;
ClientConn c_res;
uint8_t sStatus = kWaitInit;
int64_t s_active_time = 0;      // monotonic seconds of the last activity
int64_t last_update_time = -1;  // monotonic seconds of the last GGA upload; -1 never
uint32_t nsOut_Diff_Rover = 0;  // rover cursor into NTRIPParser
uint32_t nsOut = 0;             // sourcetable cursor into NTRIPParser
uint32_t nsOut_Diff_Base = 0;   // base cursor into the correction ring

using ntrip::LoginReason;
ntrip::LoginBackoff s_backoff;
bool s_bad_setting = false;  // send_ntrip refused a setting

// Protocol options of the connection in use (taken when it was opened),
// and those of the last change detection.
ntrip::Options s_conn_opts;
ntrip::Options s_opts_pre;
bool s_opts_known = false;
// NTRIP 2.0: the reader of the reply to the last request (head, then the
// body without its chunk framing).
ntrip::ReplyReader s_reply;
// A TLS handshake of this connection that failed, and why.
LoginReason s_tls_reason = LoginReason::None;

bool v2() { return s_conn_opts.version == 2; }

void set_reason(LoginReason r) {
    if (static_cast<LoginReason>(NET_run_info.login_reason.load()) == r) return;
    NET_run_info.login_reason = static_cast<uint8_t>(r);
    log_i("Ntrip login: %s", ntrip::login_reason_text(r));
}

// The caster refused the login (or never answered it): say why, wait the
// back-off step before the next attempt, and start over.
void login_refused(LoginReason r) {
    s_backoff.refused(link_counters_now_ms());
    set_reason(r);
    log_i("Ntrip login refused: %s, next attempt in %d ms", ntrip::login_reason_text(r),
          static_cast<int>(s_backoff.last_wait_ms()));
    NET_run_info.client_state = kNtripStart;
    NET_run_info.reconnect_request = 1;
}

// The reply markers, searched in this order; the first found acts.
enum EchoIndex { kIcyOk, kUnauthorized, kSourcetableOk, kEndSourcetable, kNoCarrier, kEchoCount };
const char* const ser_echo[] = {
    "ICY 200 OK", "HTTP/1.1 401 Unauthorized", "SOURCETABLE 200 OK", "ENDSOURCETABLE", "NO CARRIER", "CMDEND"};

// Copies src (at most src_size bytes, NUL-terminated or not) into dst when
// the texts differ in length or content; dst keeps its limit.
void refresh_field(char* dst, size_t dst_size, const char* src, size_t src_size) {
    size_t n = text_len(src, src_size);
    if (same_Aa(dst, text_len(dst, dst_size), src, n)) return;
    if (n >= dst_size) n = dst_size - 1;
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, dst_size - n);
}

#define REFRESH(dst, src) refresh_field(dst, sizeof(dst), src, sizeof(src))

void copy_target_from_config() {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    NtripTarget& t = NET_run_info.target;
    REFRESH(t.user, cfg.NtripUsrPwd);
    REFRESH(t.credential, cfg.NtripUsrPwd2);
    REFRESH(t.host, cfg.NtripHost);
    REFRESH(t.port, cfg.NtripPort);
    REFRESH(t.mountpoint, cfg.NtripMountPoint);
}

void copy_target_from_account() {
    const CorsAccount& a = NET_run_info.account;
    NtripTarget& t = NET_run_info.target;
    REFRESH(t.user, a.user);
    REFRESH(t.credential, a.credential);
    REFRESH(t.host, a.ip);
    REFRESH(t.port, a.port);
    REFRESH(t.mountpoint, a.access_point);
}

// The leading decimal digits of the port text ("2101x" is 2101).
int port_number(const char* text, size_t size) {
    long v = 0;
    for (size_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > 99999) break;
    }
    return static_cast<int>(v);
}

void build_url(char* out) {
    const NtripTarget& t = NET_run_info.target;
    std::snprintf(out, kTextSize, "tcp://%.80s:%d", t.host, port_number(t.port, sizeof t.port));
}

void silence_rule(int64_t now, const char* func, int line) {
    int64_t quiet = now - s_active_time;
    if (quiet > kSilenceSec && quiet < kSilenceCeilingSec) {
        NET_run_info.client_state = kNtripStart;
        log_i("stop_flag = 1,%s, %s, %d\n", __FILE__, func, line);
        NET_run_info.reconnect_request = 1;
    }
}

// A mountpoint list request (the board's or the web API's) is answered
// once, whatever comes of it: the list sent, an empty list, a caster that
// refuses or cuts the answer, or no end within 10 s. Only a rover's link
// reads a list (a source login never gets one); a request that is not
// begun within the web API's 30 s wait (the link is no rover's, or down)
// is dropped. Then the client goes back to its mount point.
constexpr int64_t kListWaitSec = 30;
int64_t s_list_seen = -1;  // monotonic seconds the pending request was first seen; -1 none
uint32_t s_list_ends = 0;  // the decoder's end count when "GET /" went out

void end_list_request(const char* how) {
    NET_run_info.sourcetable_request = 0;
    s_list_seen = -1;
    log_i("Ntrip mountpoint list: %s", how);
}

void watch_list_request(int64_t now) {
    if (NET_run_info.sourcetable_request.load() != 1) {
        s_list_seen = -1;
        return;
    }
    if (NET_run_info.client_state.load() == kNtripSourcetable) return;  // being read
    if (s_list_seen < 0)
        s_list_seen = now;
    else if (now - s_list_seen > kListWaitSec)
        end_list_request(SysInfoConfig_current.WorkMode == kWorkRover && GetNtripConnect() == 1
                             ? "dropped, not begun in time"
                             : "dropped, only a rover's link reads a list");
}

bool list_wanted() {
    return NET_run_info.sourcetable_request.load() == 1 && SysInfoConfig_current.WorkMode == kWorkRover;
}

void restart_for_sourcetable(const char* func, int line) {
    NET_run_info.client_state = kNtripStart;
    log_i("stop_flag = 1,%s, %s, %d\n", __FILE__, func, line);
    NET_run_info.reconnect_request = 1;
}

uint32_t ring_used(uint32_t reader) { return (NTRIPParser.pos + kNtripRingSize - reader) % kNtripRingSize; }

// Moves received bytes into the caster data ring. Bytes a reader must see
// (the login reply and what follows it, rover corrections, a sourcetable)
// are taken only as far as the ring has room before that reader; the rest
// waits in the connection and is taken at a later poll. A login reply is
// kept from the ring's start without wrapping, so corrections that follow
// it in the same packets are not overwritten before streaming begins.
void take_received(mg_connection* c) {
    size_t n = c->recv.len;
    if (n == 0) return;
    const int32_t state = NET_run_info.client_state.load();
    const bool rover_stream = state == kNtripStreaming && SysInfoConfig_current.WorkMode == kWorkRover;
    if (rover_stream || state == kNtripSourcetable) {
        uint32_t reader = rover_stream ? nsOut_Diff_Rover : nsOut;
        size_t room = kNtripRingSize - 1 - ring_used(reader);
        if (n > room) n = room;
    } else if (state == kNtripAwaitReply) {
        size_t room = kNtripRingSize - 1 - NTRIPParser.pos;
        if (n > room) n = room;
    }
    const uint8_t* in = c->recv.buf;
    size_t put = n;
    if (v2() && (state == kNtripAwaitReply || state == kNtripSourcetable || state == kNtripStreaming)) {
        // NTRIP 2.0: the head stays with the reader, the body goes on
        // without its chunk framing (never longer than what came in).
        static uint8_t body[kNtripRingSize];
        put = s_reply.feed(in, n, body);
        in = body;
        if (s_reply.phase() == ntrip::ReplyReader::Phase::Broken && state != kNtripAwaitReply) {
            log_w("Ntrip 2.0 reply broken (chunk framing), connection dropped");
            NET_run_info.client_state = kNtripStart;
            NET_run_info.reconnect_request = 1;
        }
    }
    for (size_t i = 0; i < put; ++i) {
        NTRIPParser.data[NTRIPParser.pos] = in[i];
        if (++NTRIPParser.pos >= kNtripRingSize) NTRIPParser.pos = 0;
    }
    mg_iobuf_del(&c->recv, 0, n);
}

// Where the stream begins after "ICY 200 OK": past the status line, any
// header lines and the empty line that ends them, so corrections that came
// in the same packet as the reply are kept. 0 when the reply is not whole.
size_t stream_start(const char* text, size_t len) {
    const char* icy = static_cast<const char*>(memmem(text, len, ser_echo[kIcyOk], std::strlen(ser_echo[kIcyOk])));
    if (icy == nullptr) return 0;
    size_t i = static_cast<size_t>(icy - text) + std::strlen(ser_echo[kIcyOk]);
    auto line_end = [&](size_t from) -> size_t {  // index after "\r\n", or 0
        for (size_t k = from; k + 1 < len; ++k)
            if (text[k] == '\r' && text[k + 1] == '\n') return k + 2;
        return 0;
    };
    size_t e = line_end(i);
    if (e == 0) return len;  // status line without end: everything after it is data
    i = e;
    // Header lines: a token, ':', text, CR LF. An RTCM frame starts with 0xD3.
    while (i < len) {
        if (i + 1 < len && text[i] == '\r' && text[i + 1] == '\n') return i + 2;
        size_t k = i;
        while (k < len && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '-')) ++k;
        if (k == i || k >= len || text[k] != ':') return i;
        e = line_end(k);
        if (e == 0) return i;
        i = e;
    }
    return i;
}

// A partial frame waits for the rest of its bytes at most this long; then
// whatever is in goes on (a stream that is not RTCM 3 may hold a 0xD3 that
// only looks like a frame start).
constexpr int64_t kPartialFrameWaitMs = 1000;
int64_t g_partial_since_ms = -1;  // when the bytes now held began to wait

// The reply is in, corrections start: keep the bytes after the reply at the
// start of the ring so the rover passes them on from the first one.
void begin_stream() {
    const size_t len = NTRIPParser.pos;  // the reply does not wrap (take_received)
    const char* text = reinterpret_cast<const char*>(NTRIPParser.data);
    // A 2.0 reply's head stayed with its reader: the ring holds the body.
    size_t start = (len && !v2()) ? stream_start(text, len) : 0;
    size_t keep = (SysInfoConfig_current.WorkMode == kWorkRover && start < len) ? len - start : 0;
    if (keep) std::memmove(NTRIPParser.data, NTRIPParser.data + start, keep);
    NTRIPParser.pos = static_cast<uint32_t>(keep % kNtripRingSize);
    nsOut = 0;
    nsOut_Diff_Rover = 0;
    g_partial_since_ms = -1;
    s_backoff.worked();
    set_reason(LoginReason::LoggedIn);
    last_update_time = -1;  // the first GGA of each login goes at once
    rtcm_reset();  // a frame the last connection cut off must not swallow this stream's first frames
}

// Corrections go to the board in whole RTCM 3 frames, each piece as one
// message: another sender's message (the HEART line) can then come only
// between frames, never inside one.
void forward_corrections() {
    if (NET_run_info.direct_link.load() != 1 && is_can_send_usart_data() != 1) return;  // short hold: keep them
    static uint8_t piece[kNtripRingSize];
    shm::Pieces p = shm::ring_pieces(kNtripRingSize, nsOut_Diff_Rover, NTRIPParser.pos);
    const uint8_t* d = NTRIPParser.data;
    const size_t total = p.total();
    if (total == 0) return;
    std::memcpy(piece, d + p.first_off, p.first_len);
    if (p.second_len) std::memcpy(piece + p.first_len, d, p.second_len);
    size_t ready = rtcm_sendable_prefix(piece, total);
    const int64_t now = link_counters_now_ms();
    if (ready < total) {
        // The wait is the held frame's own: bytes that went on before it
        // mean another frame is held now, and its wait starts now.
        if (ready > 0 || g_partial_since_ms < 0)
            g_partial_since_ms = now;
        else if (now - g_partial_since_ms >= kPartialFrameWaitMs)
            ready = total;
    }
    if (ready == total) g_partial_since_ms = -1;
    if (ready == 0) return;
    // A piece the send queue refuses stays in the ring and is offered again
    // at the next poll; only direct-link mode (the board is being flashed)
    // drops corrections.
    if (!send_usart_data(piece, static_cast<int>(ready)) && NET_run_info.direct_link.load() != 1) return;
    count_correction_bytes(static_cast<uint32_t>(ready), now);
    DecoderRTCM1021_1027(piece, static_cast<int>(ready));
    nsOut_Diff_Rover = static_cast<uint32_t>((p.first_off + ready) % kNtripRingSize);
}

void feed_sourcetable() {
    if (nsOut == NTRIPParser.pos) return;
    log_i("Process_Ntrip_Client:%d, In:%d, Out:%d\n", static_cast<int>(ring_used(nsOut)),
          static_cast<int>(NTRIPParser.pos), static_cast<int>(nsOut));
    while (nsOut != NTRIPParser.pos) {
        SOURCETABLE_DECODE(NTRIPParser.data[nsOut]);  // a zero byte is skipped there
        if (++nsOut >= kNtripRingSize) nsOut = 0;
    }
}

void stream_step(mg_connection* c, int64_t now) {
    const uint8_t mode = SysInfoConfig_current.WorkMode;
    if (mode == kWorkRover) {
        if (last_update_time < 0 || now - last_update_time > kGgaPeriodSec) {
            last_update_time = now;
            mg_send(c, NMEAParser.last_gga, text_len(NMEAParser.last_gga, sizeof NMEAParser.last_gga));
        }
        if (nsOut_Diff_Rover != NTRIPParser.pos) {
            s_active_time = now;
            forward_corrections();
        } else {
            silence_rule(now, __func__, __LINE__);
        }
        if (list_wanted()) restart_for_sourcetable(__func__, __LINE__);
    } else if (mode == kWorkBase) {
        if (nsOut_Diff_Base != EMMCParser.d_pos) {
            s_active_time = now;
            ntrip::upload_corrections(c, nsOut_Diff_Base, v2());
        }
    }
}

// Base64 (RFC 4648, '=' padding) of text into out; out holds at least
// 4 * ceil(len / 3) + 1 bytes.
void base64(const char* text, size_t len, char* out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << 16;
        if (i + 1 < len) v |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8;
        if (i + 2 < len) v |= static_cast<uint8_t>(text[i + 2]);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
}

// "User-Agent: NTRIP <APP_VER>.<SERIAL>[.<AllPara0>]" of the rover's login.
void add_user_agent(ntrip::Request& r) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    if (cfg.UserAgentOn != 0)
        r.add("User-Agent: NTRIP %.32s.%.16s\r\n", cfg.APP_VER, cfg.SERIAL);
    else
        r.add("User-Agent: NTRIP %.32s.%.16s.%.20s\r\n", cfg.APP_VER, cfg.SERIAL, cfg.AllPara0);
}

// "Authorization: Basic <base64 of user:password>".
void add_basic_auth(ntrip::Request& r, const char* credential, size_t size) {
    char b64[4 * ((ntrip::kTextSize + 2) / 3) + 1];
    size_t n = text_len(credential, size);
    if (n > ntrip::kTextSize) n = ntrip::kTextSize;
    base64(credential, n, b64);
    r.add("Authorization: Basic %s\r\n", b64);
}

// NTRIP 2.0's "Ntrip-GGA" header at login, with the last GGA line when it
// holds a position (fix quality 1 to 9) and nothing that could end a
// header line early.
void add_gga_header(ntrip::Request& r) {
    const char* g = NMEAParser.last_gga;
    const size_t size = sizeof NMEAParser.last_gga;
    size_t len = text_len(g, size);
    while (len > 0 && (g[len - 1] == '\r' || g[len - 1] == '\n')) --len;
    size_t commas = 0, i = 0;
    for (; i < len && commas < 6; ++i)
        if (g[i] == ',') ++commas;
    if (commas < 6 || i >= len || g[i] < '1' || g[i] > '9') return;
    for (size_t k = 0; k < len; ++k)
        if (static_cast<unsigned char>(g[k]) < 0x20 || g[k] == 0x7f) return;
    r.add("Ntrip-GGA: %.*s\r\n", static_cast<int>(len), g);
}

// NTRIP 2.0 source login: the corrections follow as HTTP chunks.
void add_v2_post(ntrip::Request& r) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    const NtripTarget& t = NET_run_info.target;
    if (!r.usable("mount point", cfg.NtripMountPoint, sizeof cfg.NtripMountPoint, true) ||
        !r.usable("Ntrip host", t.host, sizeof t.host, false) ||
        !r.usable("Ntrip port", t.port, sizeof t.port, false) ||
        !r.usable("serial number", cfg.SERIAL, sizeof cfg.SERIAL, false))
        return;
    r.add("POST /%.*s HTTP/1.1\r\n", static_cast<int>(text_len(cfg.NtripMountPoint, sizeof cfg.NtripMountPoint)),
          cfg.NtripMountPoint);
    r.add("Host: %.100s:%.10s\r\n", t.host, t.port);
    r.add("Ntrip-Version: Ntrip/2.0\r\n");
    add_basic_auth(r, cfg.NtripUsrPwd, sizeof cfg.NtripUsrPwd);
    r.add("User-Agent: NTRIP %s.%.*s\r\n", cVersion, static_cast<int>(text_len(cfg.SERIAL, sizeof cfg.SERIAL)),
          cfg.SERIAL);
    r.add("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

// The configured caster under LOCAL differs from the one in use: the
// request waits for the timer to take the new values and reconnect.
bool local_caster_changed() {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    const NtripTarget& t = NET_run_info.target;
    if (cfg.ConnectType != kConnectLocal) return false;
    if (!same_Aa(cfg.NtripHost, text_len(cfg.NtripHost, sizeof cfg.NtripHost), t.host,
                 text_len(t.host, sizeof t.host))) {
        log_i("CORS IP changed, new:%.100s, old:%s", cfg.NtripHost, t.host);
    } else if (!same_Aa(cfg.NtripPort, text_len(cfg.NtripPort, sizeof cfg.NtripPort), t.port,
                        text_len(t.port, sizeof t.port))) {
        log_i("CORS Port changed, new:%.10s, old:%s", cfg.NtripPort, t.port);
    } else {
        return false;
    }
    log_i("CORS Info changed, need to re-connect");
    return true;
}

// TLS on the caster connection: the certificate is checked for the
// caster's host against the module's ca.pem when it has one, else against
// the system's CA store.
void start_tls(mg_connection* c) {
    const char* ca = sys::path(sys::Path::cors_ca);
    const bool have_ca = access(ca, R_OK) == 0;
    mg_tls_opts o{have_ca ? ca : nullptr, NET_run_info.target.host, true};
    mg_tls_init(c, &o);
}

}  // namespace

int GetNtripConnect() {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    const bool mode = cfg.WorkMode == kWorkRover || cfg.WorkMode == kWorkBase;
    return (mode && cfg.DataLink == kDataLinkNetwork && cfg.ConnectType != kConnectRadidu) ? 1 : 0;
}

int send_ntrip(char* buffer) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    const NtripTarget& t = NET_run_info.target;
    ntrip::Request r{buffer, kNtripRequestSize, 0, true};
    buffer[0] = '\0';
    s_bad_setting = false;
    if (cfg.WorkMode == kWorkRover) {
        if (local_caster_changed()) return 0;
        if (!r.usable("Ntrip mount point", t.mountpoint, sizeof t.mountpoint, true) ||
            !r.usable("Ntrip host", t.host, sizeof t.host, false) ||
            !r.usable("Ntrip port", t.port, sizeof t.port, false) ||
            !r.usable("version", cfg.APP_VER, sizeof cfg.APP_VER, false) ||
            !r.usable("serial number", cfg.SERIAL, sizeof cfg.SERIAL, false) ||
            !r.usable("AllPara0", cfg.AllPara0, sizeof cfg.AllPara0, false)) {
            s_bad_setting = true;
            return 0;
        }
        const bool list = list_wanted();
        if (list)
            r.add("GET / HTTP/1.1\r\n");
        else
            r.add("GET /%.100s HTTP/1.1\r\n", t.mountpoint);
        r.add("Host: %.100s:%.10s\r\n", t.host, t.port);
        if (v2()) r.add("Ntrip-Version: Ntrip/2.0\r\n");
        add_user_agent(r);
        r.add("Accept: */*\r\n");
        if (std::strncmp(t.credential, "MAPLE:MAPLE", 11) != 0) add_basic_auth(r, t.credential, sizeof t.credential);
        if (v2() && !list) add_gga_header(r);
        r.add("Connection: close\r\n\r\n");
    } else if (cfg.WorkMode == kWorkBase && v2()) {
        add_v2_post(r);
    } else if (cfg.WorkMode == kWorkBase) {
        const size_t n = text_len(cfg.NtripUsrPwd, sizeof cfg.NtripUsrPwd);
        const char* colon = static_cast<const char*>(std::memchr(cfg.NtripUsrPwd, ':', n));
        const char* pass = colon ? colon + 1 : (n > 0 ? cfg.NtripUsrPwd + 1 : cfg.NtripUsrPwd);
        const size_t pass_len = static_cast<size_t>(cfg.NtripUsrPwd + n - pass);
        ntrip::add_source_login(r, pass, pass_len, "", cfg.NtripMountPoint, sizeof cfg.NtripMountPoint);
    } else {
        return 0;
    }
    s_bad_setting = r.bad_setting;
    if (!r.ok) return 0;
    log_i("n_buf1:%s", buffer);
    return 1;
}

void pro_ntrip_find() {
    // The text received so far, up to its first NUL, never past the ring.
    const size_t stored = NTRIPParser.pos;  // the reply never wraps (take_received)
    const char* text = reinterpret_cast<const char*>(NTRIPParser.data);
    const size_t len = text_len(text, stored);
    for (int i = 0; i < kEchoCount; ++i) {
        if (memmem(text, len, ser_echo[i], std::strlen(ser_echo[i])) == nullptr) continue;
        switch (i) {
            case kIcyOk:
                NET_run_info.auth_state = 2;
                log_i("ICY_200_OK,NTRIP AUTH OK");
                break;
            case kUnauthorized: NET_run_info.auth_state = 0; break;
            case kSourcetableOk:
                NET_run_info.mount_detect_state = static_cast<uint8_t>(NET_run_info.mount_detect_state.load() + 1);
                break;
            case kEndSourcetable: NET_run_info.mount_detect_state = 1; break;
            default: break;
        }
        return;
    }
}

namespace {

// A rover's login asks for a mount point's stream; a source's does not.
bool mount_request() { return SysInfoConfig_current.WorkMode == kWorkRover; }

// What the reply so far says, for a login that was not accepted.
LoginReason reply_verdict() {
    if (v2()) return ntrip::classify_v2_reply(s_reply, mount_request());
    const char* text = reinterpret_cast<const char*>(NTRIPParser.data);
    return ntrip::classify_login_reply(text, NTRIPParser.pos, true);
}

// True once the caster accepted the login: "ICY 200 OK" (the 1.0 reply
// markers), or a 2.0 reply whose head says so.
bool login_accepted() {
    if (!v2()) {
        pro_ntrip_find();
        return NET_run_info.auth_state.load() == 2;
    }
    if (ntrip::classify_v2_reply(s_reply, mount_request()) != LoginReason::LoggedIn) return false;
    NET_run_info.auth_state = 2;
    log_i("HTTP %d, Ntrip/2.0%s, NTRIP AUTH OK", s_reply.status(), s_reply.chunked() ? " chunked" : "");
    return true;
}

}  // namespace

void Process_Ntrip_Client(mg_connection* c) {
    const int64_t now = now_sec();
    switch (NET_run_info.client_state.load()) {
        case kNtripStart:
            s_active_time = now;
            NET_run_info.client_state = kNtripSendRequest;
            NET_run_info.auth_state = 0;
            break;
        case kNtripSendRequest: {
            nsOut = 0;
            NTRIPParser.pos = 0;
            std::memset(NTRIPParser.data, 0, sizeof NTRIPParser.data);
            char request[kNtripRequestSize];
            if (send_ntrip(request) == 0) {
                log_i("send_ntrip fail");
                NET_run_info.client_state = kNtripStart;
                // A setting that cannot go into a request will not work on
                // the next poll either: wait like a refusal (a changed
                // setting starts over at once).
                if (s_bad_setting) login_refused(LoginReason::BadSetting);
                break;
            }
            mg_send(c, request, std::strlen(request));
            s_reply.reset();
            // A source uploads what the board produces from its login on,
            // never the ring's older content.
            nsOut_Diff_Base = EMMCParser.d_pos % kEmmcRingSize;
            if (list_wanted()) {
                NET_run_info.mount_detect_state = 0;
                sourcetable_begin();
                s_list_ends = sourcetable_ends();
                NET_run_info.client_state = kNtripSourcetable;
            } else {
                NET_run_info.client_state = kNtripAwaitReply;
            }
            s_active_time = now;
            break;
        }
        case kNtripAwaitReply:
            if (login_accepted()) {
                begin_stream();
                NET_run_info.client_state = kNtripStreaming;
                s_active_time = now;
            } else {
                const LoginReason r = reply_verdict();
                if (ntrip::is_refusal(r)) {
                    login_refused(r);
                    break;
                }
                // A reply that fills the ring without a marker is no login
                // reply: the rest is dropped until the silence rule ends it.
                if (NTRIPParser.pos >= kNtripRingSize - 1) c->recv.len = 0;
                silence_rule(now, __func__, __LINE__);
                if (NET_run_info.client_state.load() == kNtripStart) login_refused(LoginReason::NoReply);
            }
            if (list_wanted()) restart_for_sourcetable(__func__, __LINE__);
            break;
        case kNtripSourcetable:
            feed_sourcetable();
            if (v2() && s_reply.head_done() && !(s_reply.status() >= 200 && s_reply.status() < 300)) {
                // The caster refused the list (2.0 tells it in the head).
                const LoginReason r = ntrip::classify_v2_reply(s_reply, false);
                end_list_request(ntrip::login_reason_text(r));
                login_refused(ntrip::is_refusal(r) ? r : LoginReason::Refused);
                break;
            }
            if (sourcetable_ends() != s_list_ends) {
                if (NET_run_info.mount_detect_state.load() == 3) {
                    end_list_request("sent");
                    // HTTP/1.1 with "Connection: close": the login goes on
                    // a new connection.
                    if (v2())
                        restart_for_sourcetable(__func__, __LINE__);
                    else
                        NET_run_info.client_state = kNtripSendRequest;
                } else {
                    end_list_request("empty");
                    restart_for_sourcetable(__func__, __LINE__);
                }
            } else {
                silence_rule(now, __func__, __LINE__);
                if (NET_run_info.client_state.load() == kNtripStart) end_list_request("no end in time");
            }
            break;
        case kNtripStreaming: stream_step(c, now); break;
        default: break;
    }
}

void Process_Ntrip_Detect(mg_connection* c) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    if ((cfg.InitFlag & kInitConnectType) == 0 || cfg.ConnectType == kConnectRadidu) return;
    build_url(s_conn_Ntrip_Cur);
    bool changed = false;
    if (s_conn_Pre[0] == '\0') {
        std::snprintf(s_conn_Pre, sizeof s_conn_Pre, "%s", s_conn_Ntrip_Cur);
        log_i("Ntrip init, Pre:%s,Cur:%s", s_conn_Pre, s_conn_Ntrip_Cur);
    }
    if (!same_Aa(s_conn_Ntrip_Cur, text_len(s_conn_Ntrip_Cur, kTextSize), s_conn_Pre,
                 text_len(s_conn_Pre, kTextSize))) {
        log_i("Ntrip change, Pre:%s,Cur:%s", s_conn_Pre, s_conn_Ntrip_Cur);
        drain(c);
        std::snprintf(s_conn_Pre, sizeof s_conn_Pre, "%s", s_conn_Ntrip_Cur);
        changed = true;
    }
    changed |= detect_change(c, NET_run_info.target.mountpoint, kTextSize, s_Ntrip_MountPoint_Pre, "Ntrip mountpoint");
    changed |= detect_change(c, NET_run_info.target.user, kTextSize, s_Ntrip_usrpsw_Pre, "Ntrip usrpsw");
    // The credential that is sent (its own copy of user:password) is
    // watched too, without writing it to the log.
    const NtripTarget& t = NET_run_info.target;
    const size_t cred_len = text_len(t.credential, sizeof t.credential);
    if (cred_len != text_len(s_Ntrip_cred_Pre, sizeof s_Ntrip_cred_Pre) ||
        std::memcmp(t.credential, s_Ntrip_cred_Pre, cred_len) != 0) {
        if (s_cred_seen) {
            log_i("Ntrip credential change");
            drain(c);
            changed = true;
        }
        std::memset(s_Ntrip_cred_Pre, 0, sizeof s_Ntrip_cred_Pre);
        std::memcpy(s_Ntrip_cred_Pre, t.credential, cred_len);
        s_cred_seen = true;
    }
    // ROVER and BASE log in differently (GET and SOURCE) with the same
    // caster, mount point and user: a new work mode needs a new login.
    if (s_work_mode_pre != cfg.WorkMode) {
        if (s_work_mode_pre != 0) {
            log_i("Ntrip work mode change, Pre:%d,Cur:%d", s_work_mode_pre, cfg.WorkMode);
            drain(c);
            changed = true;
        }
        s_work_mode_pre = cfg.WorkMode;
    }
    // A new NTRIP version or TLS setting: the next login uses it.
    const ntrip::Options& opts = ntrip::options();
    if (!s_opts_known) {
        s_opts_pre = opts;
        s_opts_known = true;
    } else if (opts != s_opts_pre) {
        log_i("Ntrip options change, Pre:version %d tls %d,Cur:version %d tls %d", s_opts_pre.version,
              s_opts_pre.tls ? 1 : 0, opts.version, opts.tls ? 1 : 0);
        drain(c);
        s_opts_pre = opts;
        changed = true;
    }
    if (changed) s_backoff.reset();  // new settings are tried at once
    if (NET_run_info.reconnect_request.load() == 1) {
        drain(c);
        NET_run_info.reconnect_request = 0;
    }
    if (GetNtripConnect() != 1 && c != nullptr) drain(c);
}

void timer_Ntrip_Client(void* arg) {
    mg_mgr* mgr = static_cast<mg_mgr*>(arg);
    const SysInfoConfig& cfg = SysInfoConfig_current;
    watch_list_request(now_sec());
    switch (sStatus) {
        case kWaitInit:
            if (cfg.InitFlag & kInitConnectType) sStatus = kChooseSource;
            return;
        case kChooseSource:
            if (cfg.ConnectType == kConnectLocal) {
                copy_target_from_config();
                sStatus = kRunning;
            } else {
                sStatus = kWaitAccount;
            }
            return;
        case kWaitAccount:
            // The connect type may move to LOCAL while no account came: the
            // configured caster is used then, no account ever will be.
            if (cfg.ConnectType == kConnectLocal) {
                copy_target_from_config();
                sStatus = kRunning;
                return;
            }
            if (NET_run_info.account.ready != 1) return;
            copy_target_from_account();
            sStatus = kRunning;
            return;
        default: break;
    }
    if (cfg.ConnectType == kConnectCloud)
        copy_target_from_account();
    else
        copy_target_from_config();
    if (s_conn_Ntrip_Cur[0] == '\0') build_url(s_conn_Ntrip_Cur);
    Process_Ntrip_Detect(c_res.conn);
    if (GetNtripConnect() != 1) {
        if (c_res.conn != nullptr) {
            log_i("Ntrip connected, but DISABLE, close it");
            c_res.conn->is_closing = 1;
            c_res.conn = nullptr;
        }
        link_alarm(kAlarmBitNtripClient, false);
        set_reason(LoginReason::None);
        return;
    }
    const int64_t now_ms = link_counters_now_ms();
    if (ntrip::connect_overdue(c_res, now_ms, "Ntrip")) {
        set_reason(LoginReason::ConnectTimeout);
        return;
    }
    if (c_res.conn != nullptr || !s_backoff.may_connect(now_ms)) return;
    if (!ntrip::tells_why_down(static_cast<LoginReason>(NET_run_info.login_reason.load())))
        set_reason(LoginReason::Connecting);
    s_conn_opts = ntrip::options();
    s_tls_reason = LoginReason::None;
    ntrip::connect_link(mgr, s_conn_Ntrip_Cur, cfn_Ntrip_Client, c_res, kAlarmBitNtripClient, "Ntrip");
}

void cfn_Ntrip_Client(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    ClientConn* res = static_cast<ClientConn*>(fn_data);
    if (ev == MG_EV_OPEN && s_conn_opts.tls) start_tls(c);
    if (ntrip::link_opened(ev, *res, kAlarmBitNtripClient)) return;
    switch (ev) {
        case MG_EV_READ: take_received(c); break;
        case MG_EV_CLOSE: {
            log_i("Ntrip_Client disconnected");
            // What came with the close is still handed on: the last
            // corrections, or the end of a sourcetable; a login reply with
            // corrections behind it starts the stream first.
            int32_t state = NET_run_info.client_state.load();
            if (s_tls_reason != LoginReason::None) {
                // No plaintext fall-back: a failed handshake is a refused login.
                login_refused(s_tls_reason);
                s_tls_reason = LoginReason::None;
                state = kNtripStart;
            }
            if (res->connected && state == kNtripAwaitReply) {
                take_received(c);
                if (login_accepted()) {
                    begin_stream();
                    state = kNtripStreaming;
                    NET_run_info.client_state = state;
                } else if (!c->is_draining) {
                    // The caster closed with no accepted login: a refusal,
                    // told or not (a drain of ours is a change of settings).
                    const LoginReason r = reply_verdict();
                    login_refused(ntrip::is_refusal(r) ? r : LoginReason::NoReply);
                }
            }
            if (res->connected && (state == kNtripStreaming || state == kNtripSourcetable)) {
                // As long as the ring takes more of what is still waiting
                // (a send hold keeps it full: then the rest is lost).
                for (;;) {
                    const size_t waiting = c->recv.len;
                    take_received(c);
                    if (state == kNtripSourcetable) {
                        feed_sourcetable();
                    } else if (SysInfoConfig_current.WorkMode == kWorkRover && nsOut_Diff_Rover != NTRIPParser.pos) {
                        forward_corrections();
                    }
                    if (c->recv.len == 0 || c->recv.len == waiting) break;
                }
            }
            if (res->connected && state == kNtripSourcetable && NET_run_info.sourcetable_request.load() == 1) {
                if (sourcetable_ends() == s_list_ends)
                    end_list_request("cut off by the caster");
                else
                    end_list_request(NET_run_info.mount_detect_state.load() == 3 ? "sent" : "empty");
            }
            // A connection closed by the timer was already forgotten: the
            // login still starts over on the next one.
            if (res->conn == c || res->conn == nullptr) {
                res->conn = nullptr;
                res->connected = 0;
                NET_run_info.client_state = kNtripStart;
                NET_run_info.auth_state = 0;
            }
            link_alarm(kAlarmBitNtripClient, true);
            break;
        }
        case MG_EV_ERROR: {
            const char* text = static_cast<const char*>(ev_data);
            log_e("Ntrip_Client error: %s", text);
            if (std::strstr(text, "certificate verify failed") != nullptr)
                s_tls_reason = LoginReason::CertVerifyFailed;
            else if (std::strncmp(text, "TLS handshake", 13) == 0)
                s_tls_reason = LoginReason::TlsFailed;
            link_alarm(kAlarmBitNtripClient, true);
            break;
        }
        case MG_EV_POLL:
            if (res->connected && res->conn == c) {
                take_received(c);
                Process_Ntrip_Client(c);
                Process_Ntrip_Detect(c);
            }
            break;
        default: break;
    }
}

void ntrip_client_reset_for_tests() {
    std::memset(&NTRIPParser, 0, sizeof NTRIPParser);
    s_conn_Ntrip_Cur[0] = s_conn_Pre[0] = s_Ntrip_MountPoint_Pre[0] = s_Ntrip_usrpsw_Pre[0] = '\0';
    c_res = ClientConn{};
    sStatus = kWaitInit;
    s_active_time = 0;
    last_update_time = -1;
    nsOut_Diff_Rover = nsOut = nsOut_Diff_Base = 0;
    s_list_seen = -1;
    s_list_ends = 0;
    s_work_mode_pre = 0;
    s_Ntrip_cred_Pre[0] = '\0';
    s_cred_seen = false;
    s_backoff = ntrip::LoginBackoff{};
    s_conn_opts = s_opts_pre = ntrip::Options{};
    s_opts_known = false;
    s_reply.reset();
    s_tls_reason = LoginReason::None;
}
