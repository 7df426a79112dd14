#include "links/link_source.h"

#include <cstdio>
#include <cstring>

#include "links/usart_send.h"
#include "log/elog.h"
#include "net/mg.h"
#include "shm_ring.h"
#include "state/link_alarm.h"
#include "state/receiver_rings.h"
#include "state/segments.h"
#include "text_aa.h"

namespace {

struct RingView {
    const uint8_t* data;
    uint32_t size;
    uint32_t write_pos;
};

bool view_of(LinkSource s, RingView& v) {
    switch (s) {
        case LinkSource::Nmea: v = {NMEAParser.nmea, kNmeaRingSize, NMEAParser.nmea_pos}; return true;
        case LinkSource::Correction: v = {EMMCParser.d, kEmmcRingSize, EMMCParser.d_pos}; return true;
        case LinkSource::Raw: v = {EMMCParser.r, kEmmcRingSize, EMMCParser.r_pos}; return true;
        case LinkSource::Ins: v = {INSNAVIParser.data, kInsRingSize, INSNAVIParser.pos}; return true;
        case LinkSource::Hmpnt: v = {NMEAParser.hmpnt, kHmpntRingSize, NMEAParser.hmpnt_pos}; return true;
        case LinkSource::Vision: v = {NMEAParser.vision, kVisionRingSize, NMEAParser.vision_pos}; return true;
        case LinkSource::Board:
            if (!USARTINFO) return false;
            v = {USARTINFO->data, shm::kRecvCapacity, shm::load_pos(&USARTINFO->write_pos)};
            return true;
        case LinkSource::None: break;
    }
    return false;
}

constexpr size_t kSourceCount = static_cast<size_t>(LinkSource::Vision) + 1;

// Bytes written per source, as last observed, and the write index then.
struct Written {
    uint64_t total = 0;
    uint32_t pos = 0;
    bool seen = false;
};
Written g_written[kSourceCount];

uint64_t written_total(LinkSource s) {
    Written& w = g_written[static_cast<size_t>(s)];
    RingView v;
    if (!view_of(s, v) || v.write_pos >= v.size) return w.total;
    if (w.seen) w.total += (v.write_pos + v.size - w.pos) % v.size;
    w.pos = v.write_pos;
    w.seen = true;
    return w.total;
}

}  // namespace

void link_sources_reset_for_tests() {
    for (Written& w : g_written) w = Written{};
}

void link_sources_observe() {
    for (size_t i = 1; i < kSourceCount; ++i) written_total(static_cast<LinkSource>(i));
}

bool link_cursor_resume(LinkCursor& cur, LinkSource s) {
    RingView v;
    if (cur.source == s && s != LinkSource::None && view_of(s, v)) {
        const uint64_t behind = written_total(s) - cur.total;
        const uint32_t now_pos = g_written[static_cast<size_t>(s)].pos;
        if (behind < v.size && cur.pos == (now_pos + v.size - behind) % v.size) return true;
        log_i("link cursor overrun (%llu bytes behind): starting at the write position",
              static_cast<unsigned long long>(behind));
    }
    link_cursor_start(cur, s);
    return false;
}

uint32_t link_source_write_pos(LinkSource s) {
    RingView v;
    if (!view_of(s, v)) return 0;
    return v.write_pos < v.size ? v.write_pos : 0;
}

void link_cursor_start(LinkCursor& cur, LinkSource s) {
    cur.pos = link_source_write_pos(s);
    cur.source = s;
    cur.total = s == LinkSource::None ? 0 : written_total(s);
}

size_t link_push(mg_connection* c, LinkCursor& cur, LinkSource s, const mg_addr* to) {
    if (cur.source != s) {
        link_cursor_start(cur, s);
        return 0;
    }
    RingView v;
    if (!view_of(s, v)) return 0;
    written_total(s);  // the count includes what is pushed now
    shm::Pieces p = shm::ring_pieces(v.size, cur.pos, v.write_pos);
    if (p.total() == 0) {
        cur.pos = p.new_pos;
        return 0;
    }
    auto send = [&](const uint8_t* bytes, size_t n) { to ? mg_send_to(c, to, bytes, n) : mg_send(c, bytes, n); };
    send(v.data + p.first_off, p.first_len);
    if (p.second_len) send(v.data, p.second_len);
    cur.pos = p.new_pos;
    cur.total += p.total();
    return p.total();
}

void link_to_board(mg_connection* c) {
    if (c->recv.len == 0) return;
    if (c->is_udp) {
        send_usart_peer_message(c->recv.buf, c->recv.len);
        c->recv.len = 0;
        return;
    }
    const size_t taken = send_usart_peer_stream(c->recv.buf, c->recv.len);
    if (taken) mg_iobuf_del(&c->recv, 0, taken);
    c->is_read_held = c->recv.len > 0;  // read on once what waits has gone on
}

void link_drop_received(mg_connection* c) {
    c->recv.len = 0;
    c->is_read_held = 0;
}

bool link_backlog_exceeded(mg_connection* c, const char* who) {
    if (c->is_udp || c->send.len <= kLinkMaxBacklog) return false;
    log_w("%s: peer reads too slowly (%zu bytes unsent), closing", who, c->send.len);
    c->is_closing = 1;
    return true;
}

void link_alarm(unsigned bit, bool alarm) {
    std::atomic<uint8_t>& mask = LTEInfo.link_alarm_mask;
    uint8_t before =
        alarm ? mask.fetch_or(static_cast<uint8_t>(1u << bit)) : mask.fetch_and(static_cast<uint8_t>(~(1u << bit)));
    uint8_t after = mask.load();
    if (before != after) log_d("link_alarm_mask:%02X", after);
}

void link_close(mg_connection** conn) {
    mg_connection* c = *conn;
    *conn = nullptr;
    if (c) mg_close_conn(c);
}

void link_url_step(const char* name, const char* cur, char* pre, size_t pre_size, mg_connection** conn) {
    size_t cur_len = std::strlen(cur);
    if (cur_len == std::strlen(pre) && CompareString_Aa(cur, pre, cur_len)) return;
    log_i("%s change, Pre:%s,Cur:%s", name, pre, cur);
    if (*conn) {
        log_i("%s change, mg_close_conn", name);
        link_close(conn);
    }
    std::snprintf(pre, pre_size, "%s", cur);
    log_i("%s save, Pre:%s,Cur:%s", name, pre, cur);
}

void link_off_step(const char* off_name, mg_connection** conn, unsigned bit) {
    if (*conn) {
        log_i("%s connected, mg_close_conn", off_name);
        link_close(conn);
    }
    link_alarm(bit, false);
}

void link_open_logged(const char* name, const mg_connection* opened, int bit) {
    if (opened) {
        log_i("%s is connecting", name);
    } else {
        log_i("%s cant' open a connection", name);
    }
    if (bit >= 0) link_alarm(static_cast<unsigned>(bit), true);
}
