// Module information (modem identity, registration, signal) and the link
// alarm mask.
//
// Writers and readers:
// - link_alarm_mask: bit n (0..4) link slot n, bit 5 the NTRIP client, bit 6
//   the caster upload; set while a configured link has no connection.
//   Written by the link timers on the main loop, read by the heartbeat
//   thread, so it is atomic.
// - the texts: written only by the heartbeat thread (once per cycle, as a
//   whole), read by the web API and the account client on the main loop.
//   They change under a lock and are read as one copy, so a reader never
//   sees half of an old IMEI and half of a new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The texts of the record; every field is NUL-terminated within its size.
struct LTEInfoTexts {
    char IMEI[16];         // AT+CGSN
    char ICCID[24];        // AT+CICCID
    char IMSI[16];         // AT+CIMI
    char model[10];        // AT+CGMM
    char signal[5];        // AT+CSQ, decimal
    char registration[3];  // AT+CREG?, decimal
    char SIM[16];          // AT+CPIN?
    char error_text[128];  // one phrase per set alarm bit
};

struct LTEInfo_t {
    std::atomic<uint8_t> link_alarm_mask{0};

    // A consistent copy of the texts.
    LTEInfoTexts texts() const {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    // Replaces the texts as a whole (the heartbeat thread).
    void publish(const LTEInfoTexts& t) {
        std::lock_guard<std::mutex> g(lock_);
        texts_ = t;
    }

private:
    mutable std::mutex lock_;
    LTEInfoTexts texts_{};
};

extern LTEInfo_t LTEInfo;
