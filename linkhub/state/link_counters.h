// Traffic counters of the links, read by the web API's status route.
//
// Writers and readers: everything here is written and read on the main loop
// only (the NTRIP client, the RTCM frame checker and the link timers run
// there, and so does the status route), so the fields are plain integers.
// The card figures are the exception: the heartbeat thread writes them, under
// their own lock, and readers take a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t kLinkSlotCount = 5;
// Per-second correction byte counts kept for the plot: three minutes.
constexpr size_t kCorrectionHistorySec = 180;
// Distinct RTCM 3 message numbers counted; a caster sends a dozen or two,
// further numbers are counted together under number 0.
constexpr size_t kRtcmTypeSlots = 48;

struct RtcmTypeCount {
    uint16_t message;  // 0: the free slot / everything past the table
    uint32_t frames;
};

// One link's share, filled by the link code through the link_traffic_*
// calls below. A client slot: connected while its connection is
// established; bytes_sent counts what was queued on the latest connection
// (a new connection starts again at 0, the count of a lost one stays
// readable until then). A server slot: connected while it serves at least
// one peer; bytes_sent counts what was queued to all its peers since its
// listener opened.
struct LinkTraffic {
    uint8_t known;  // 1 once the link is active (connecting or listening)
    uint8_t connected;
    uint64_t bytes_sent;
};

struct LinkCounters_t {
    // Corrections from the caster handed to the board (NTRIP client, rover).
    uint64_t correction_bytes;
    int64_t last_correction_ms;               // monotonic ms; meaningless while correction_bytes is 0
    int64_t history_sec;                      // monotonic second of history[newest]
    uint32_t history[kCorrectionHistorySec];  // bytes per second, ring
    size_t history_newest;
    RtcmTypeCount rtcm[kRtcmTypeSlots];  // frames that passed the CRC
    LinkTraffic slot[kLinkSlotCount];
    LinkTraffic caster_upload;
};

extern LinkCounters_t LinkCounters;

// Monotonic milliseconds of the program's clock (sys::monotonic()).
int64_t link_counters_now_ms();
// `bytes` corrections went to the board at `now_ms`.
void count_correction_bytes(uint32_t bytes, int64_t now_ms);
// Moves the per-second history up to now_ms (empty seconds read 0).
void advance_correction_history(int64_t now_ms);
// One RTCM 3 frame with this message number passed its CRC.
void count_rtcm_message(uint16_t message);
// The link became active (a client starts connecting): its state is known
// from now on, not connected until it says so. Counts stay.
void link_traffic_known(LinkTraffic& t);
// A new connection / listener: known, not connected, nothing sent yet.
void link_traffic_restart(LinkTraffic& t);
// Connected or not (a client's connection, a server's peers).
void link_traffic_connected(LinkTraffic& t, bool connected);
// `bytes` were queued to the link's peer(s).
void link_traffic_sent(LinkTraffic& t, size_t bytes);
// Start-up state: nothing counted, no correction seen.
void link_counters_reset();

// SD card size texts as the last df gave them ("" without a card).
struct CardSpaceTexts {
    char total[12];
    char used[12];
};
struct CardSpace_t {
    CardSpaceTexts get() const {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    void publish(const CardSpaceTexts& t) {
        std::lock_guard<std::mutex> g(lock_);
        texts_ = t;
    }

private:
    mutable std::mutex lock_;
    CardSpaceTexts texts_{};
};
extern CardSpace_t CardSpace;
