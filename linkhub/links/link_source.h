// What the network links send: the receiver data sources, and the push of
// one source's new bytes to one connection from that connection's cursor.
//
// Every source is a ring with one writer index and no read position; each
// reader keeps its own cursor and takes one or two pieces
// (shm::ring_pieces). The rings are written on the main thread between
// polls (command layer), the receive segment by app in another process.
#pragma once

#include <cstddef>
#include <cstdint>

struct mg_connection;
struct mg_addr;

enum class LinkSource : uint8_t {
    None,        // nothing to send (server slots outside ROVER/BASE)
    Nmea,        // NMEA ring, "GNSS-TEXT"
    Correction,  // correction ring, "GNSS-DIFF"
    Raw,         // raw ring, "GNSS-RAW"
    Ins,         // INS ring, "INS-NAVI"
    Hmpnt,       // HMPNT ring, "HMPNT"
    Board,       // the receive segment: every byte the board sent, unparsed
    Vision,      // vision ring (port 8083)
};

// One reader of a source: where it stands and which source that position
// belongs to. A position is meaningful only in its own ring, so a reader
// that is moved to another source starts at that source's present write
// index instead of sending an arbitrary stretch of the new ring.
struct LinkCursor {
    uint32_t pos = 0;
    LinkSource source = LinkSource::None;
    uint64_t total = 0;  // bytes the source had written up to pos
};

// Write index of the source now (0 for None or an unattached segment).
uint32_t link_source_write_pos(LinkSource s);

// Counts what every source has written since the last call. The rings
// keep only a write index, so whether a reader's position was overrun is
// known from these counts; they are exact as long as this runs before a
// ring can fill (every main-loop turn, as the command layer reads the
// board). Main thread.
void link_sources_observe();
// Tests: the counts back to nothing observed.
void link_sources_reset_for_tests();

// Puts the cursor at the source's present write index: the reader gets
// only what arrives from now on.
void link_cursor_start(LinkCursor& cur, LinkSource s);

// A reader that comes back (a client slot reconnected): it goes on from
// its cursor while the ring still holds everything after it, so a short
// outage leaves no gap; a cursor the ring has overrun (or of another
// source) starts at the write index. True when it goes on.
bool link_cursor_resume(LinkCursor& cur, LinkSource s);

// Queues what the source holds beyond the cursor on c (one mg_send per
// piece, one datagram each on UDP; with `to`, one datagram per piece from
// the UDP listener c to that sender) and advances the cursor. A cursor of
// another source is started first (nothing sent). Returns the bytes queued.
size_t link_push(mg_connection* c, LinkCursor& cur, LinkSource s, const mg_addr* to = nullptr);

// Hands what c received to the board as a peer's bytes (send_usart_peer_*):
// on TCP as much as the peers' share of the send queue takes now, the rest
// staying in c->recv for the next call (and c->is_read_held set until it
// has gone on, so the peer's TCP window closes and it waits); a datagram
// whole or not at all (UDP cannot wait). Call it on every read and poll
// while c->recv holds bytes.
void link_to_board(mg_connection* c);
// Drops what c received (a peer whose bytes go nowhere) and reads on.
void link_drop_received(mg_connection* c);

// Most bytes a TCP peer may leave unread in its send queue (a minute of
// the densest 20 Hz NMEA, 22 s of a full 460800-baud stream). A peer past
// it is closed with a log line: its stream ends cleanly instead of the
// module's memory growing without bound or bytes being skipped silently.
constexpr size_t kLinkMaxBacklog = 1024 * 1024;

// True (and c marked closing, with a log line naming who) when c's unsent
// bytes passed kLinkMaxBacklog.
bool link_backlog_exceeded(mg_connection* c, const char* who);

// Steps shared by the client and server slot timers. `name` is how the
// slot's timer lines name it ("CLIENT", "SERVER_2", ...).
//
// When cur differs from pre (in length, or by CompareString_Aa): logs
// "<name> change, Pre:%s,Cur:%s", closes *conn at once if there is one
// ("<name> change, mg_close_conn"), copies cur into pre (pre_size bytes)
// and logs "<name> save, Pre:%s,Cur:%s".
void link_url_step(const char* name, const char* cur, char* pre, size_t pre_size, mg_connection** conn);
// The slot is not in this role: closes *conn at once if there is one
// ("<off_name> connected, mg_close_conn") and clears the slot's alarm bit.
void link_off_step(const char* off_name, mg_connection** conn, unsigned bit);
// After an open attempt: "<name> is connecting" or "<name> cant' open a
// connection"; sets alarm bit `bit` unless it is negative.
void link_open_logged(const char* name, const mg_connection* opened, int bit);
// Forgets *conn and closes it at once (its close event runs meanwhile).
void link_close(mg_connection** conn);

// Sets / clears a bit of LTEInfo.link_alarm_mask (state/link_alarm.h) and
// logs the mask when it changes. Every link's alarm bit goes through here.
void link_alarm(unsigned bit, bool alarm);
