#include "state/link_counters.h"

#include <cstring>

#include "sys_seam.h"

LinkCounters_t LinkCounters;
CardSpace_t CardSpace;

int64_t link_counters_now_ms() {
    const timespec t = sys::monotonic();
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void advance_correction_history(int64_t now_ms) {
    LinkCounters_t& k = LinkCounters;
    const int64_t sec = now_ms / 1000;
    if (sec <= k.history_sec) return;
    int64_t gap = sec - k.history_sec;
    if (gap > static_cast<int64_t>(kCorrectionHistorySec)) gap = kCorrectionHistorySec;
    for (int64_t i = 0; i < gap; ++i) {
        k.history_newest = (k.history_newest + 1) % kCorrectionHistorySec;
        k.history[k.history_newest] = 0;
    }
    k.history_sec = sec;
}

void count_correction_bytes(uint32_t bytes, int64_t now_ms) {
    LinkCounters_t& k = LinkCounters;
    advance_correction_history(now_ms);
    k.correction_bytes += bytes;
    k.last_correction_ms = now_ms;
    uint32_t& cell = k.history[k.history_newest];
    cell = (cell > UINT32_MAX - bytes) ? UINT32_MAX : cell + bytes;
}

void count_rtcm_message(uint16_t message) {
    RtcmTypeCount* const table = LinkCounters.rtcm;
    // The last slot collects what the table has no room for, and number 0
    // (which no message has) so that it never looks like a free slot.
    for (size_t i = 0; message != 0 && i + 1 < kRtcmTypeSlots; ++i) {
        if (table[i].message == message) {
            ++table[i].frames;
            return;
        }
        if (table[i].message == 0) {
            table[i].message = message;
            table[i].frames = 1;
            return;
        }
    }
    ++table[kRtcmTypeSlots - 1].frames;
}

void link_traffic_known(LinkTraffic& t) { t.known = 1; }

void link_traffic_restart(LinkTraffic& t) { t = LinkTraffic{1, 0, 0}; }

void link_traffic_connected(LinkTraffic& t, bool connected) {
    t.known = 1;
    t.connected = connected ? 1 : 0;
}

void link_traffic_sent(LinkTraffic& t, size_t bytes) { t.bytes_sent += bytes; }

void link_counters_reset() {
    std::memset(&LinkCounters, 0, sizeof LinkCounters);
    CardSpace.publish(CardSpaceTexts{});
}
