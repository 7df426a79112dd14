#include "links/ntrip_shared.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "links/link_source.h"
#include "log/elog.h"
#include "net/mg.h"
#include "shm_ring.h"
#include "state/config_records.h"
#include "state/link_alarm.h"
#include "state/link_counters.h"
#include "state/receiver_rings.h"
#include "state/version.h"
#include "sys_seam.h"

namespace ntrip {

bool same_Aa(const char* a, size_t a_len, const char* b, size_t b_len) {
    if (a_len != b_len) return false;
    for (size_t i = 0; i < a_len; ++i) {
        unsigned ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca != cb && ca + 32 != cb && cb + 32 != ca) return false;
    }
    return true;
}

int64_t now_sec() { return static_cast<int64_t>(sys::monotonic().tv_sec); }

void connect_link(mg_mgr* mgr, const char* url, void (*fn)(mg_connection*, int, void*, void*), ClientConn& res,
                  unsigned alarm_bit, const char* name) {
    if (res.conn != nullptr) return;
    res.connected = 0;
    res.opened_ms = link_counters_now_ms();
    res.conn = mg_connect(mgr, url, fn, &res);
    if (res.conn != nullptr)
        log_i("%s is connecting", name);
    else
        log_i("%s cant' open a connection", name);
    link_alarm(alarm_bit, true);
}

bool connect_overdue(ClientConn& res, int64_t now_ms, const char* name) {
    if (res.conn == nullptr || res.connected || now_ms - res.opened_ms < kConnectDeadlineMs) return false;
    log_i("%s connect timed out", name);
    mg_connection* c = res.conn;
    res.conn = nullptr;
    mg_close_conn(c);
    return true;
}

bool link_opened(int ev, ClientConn& res, unsigned alarm_bit) {
    if (ev == MG_EV_OPEN) {
        log_i("Ntrip_Client has been initialized");
    } else if (ev == MG_EV_CONNECT) {
        log_i("Ntrip_Client connected");
        res.connected = 1;
        link_alarm(alarm_bit, false);
    } else {
        return false;
    }
    return true;
}

void drain(mg_connection* c) {
    if (c == nullptr) return;
    c->is_draining = 1;
    log_i("is_draining = 1");
}

bool detect_change(mg_connection* c, const char* cur, size_t cur_size, char* pre, const char* what) {
    const size_t cur_len = text_len(cur, cur_size);
    if (pre[0] == '\0') {
        std::snprintf(pre, kTextSize, "%.*s", static_cast<int>(cur_len), cur);
        log_i("%s init:%s", what, pre);
    }
    if (!same_Aa(cur, cur_len, pre, text_len(pre, kTextSize))) {
        log_i("%s change, Pre:%s,Cur:%.*s", what, pre, static_cast<int>(cur_len), cur);
        drain(c);
        std::snprintf(pre, kTextSize, "%.*s", static_cast<int>(cur_len), cur);
        return true;
    }
    return false;
}

void Request::add(const char* fmt, ...) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size - len) {
        ok = false;
        return;
    }
    len += static_cast<size_t>(n);
}

bool Request::usable(const char* what, const char* text, size_t size, bool request_line) {
    const size_t n = text_len(text, size);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x20 || ch == 0x7F || (request_line && ch == ' ')) {
            log_w("%s not usable in a request (character 0x%02X at %zu): not sent", what, ch, i);
            ok = false;
            bad_setting = true;
            return false;
        }
    }
    return true;
}

void add_source_login(Request& r, const char* password, size_t password_len, const char* mount_prefix,
                      const char* mount, size_t mount_size) {
    const SysInfoConfig& cfg = SysInfoConfig_current;
    if (!r.usable("source password", password, password_len, true) ||
        !r.usable("mount point", mount, mount_size, true) ||
        !r.usable("serial number", cfg.SERIAL, sizeof cfg.SERIAL, false))
        return;
    r.add("SOURCE %.*s %s%.*s\r\n", static_cast<int>(password_len), password, mount_prefix,
          static_cast<int>(text_len(mount, mount_size)), mount);
    r.add("Source-Agent: NTRIP %s.%.*s\r\n\r\n", cVersion, static_cast<int>(text_len(cfg.SERIAL, sizeof cfg.SERIAL)),
          cfg.SERIAL);
}

size_t upload_corrections(mg_connection* c, uint32_t& cursor, bool chunked) {
    const uint32_t in = EMMCParser.d_pos;
    if (cursor == in) return 0;
    if (link_backlog_exceeded(c, "Ntrip upload")) return 0;
    shm::Pieces p = shm::ring_pieces(kEmmcRingSize, cursor, in);
    log_i("DIFF to Server:%d, In:%d, Out:%d", static_cast<int>(p.total()), static_cast<int>(in),
          static_cast<int>(cursor));
    if (chunked) mg_printf(c, "%zx\r\n", static_cast<size_t>(p.total()));
    if (p.first_len) mg_send(c, EMMCParser.d + p.first_off, p.first_len);
    if (p.second_len) mg_send(c, EMMCParser.d, p.second_len);
    if (chunked) mg_send(c, "\r\n", 2);
    cursor = p.new_pos;
    return p.total();
}

}  // namespace ntrip
