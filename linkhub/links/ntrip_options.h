// The NTRIP client's protocol options, the module's own small settings
// file beside the configuration record (whose layout is fixed): the NTRIP
// version of the logins (1.0, the default, or 2.0) and TLS (off, the
// default, or on, with the caster's certificate checked against ca.pem when
// the module has one, else the system's CA store). They apply to the rover,
// the base upload and the mountpoint list of the NTRIP client (not to the
// local caster upload) and take effect at the next login: a change
// reconnects. Without the file every request is the NTRIP 1.0 one.
//
// File (sys::Path::ntrip_options, "/usrdata/ntrip_options"): lines
// "version=1|2" and "tls=0|1"; a missing line or value keeps its default.
// Main thread only: read at start-up, changed by the web API's route.
#pragma once

#include <cstdint>

namespace ntrip {

struct Options {
    uint8_t version = 1;  // 1: NTRIP 1.0, 2: NTRIP 2.0
    bool tls = false;
    bool operator==(const Options& o) const { return version == o.version && tls == o.tls; }
    bool operator!=(const Options& o) const { return !(*this == o); }
};

// The options in effect (the defaults until load_options ran).
const Options& options();

// Reads the file; an absent file gives the defaults, a value that is not
// understood keeps its default and is logged.
void load_options();

// The form values of the route: version "1" or "2", tls "0" or "1"
// (exactly); false (and *out unchanged) for anything else.
bool parse_version(const char* text, uint8_t* out);
bool parse_tls(const char* text, bool* out);

// Writes o to the file (replaced whole) and then puts it in effect; false
// when the file cannot be written, and nothing changes.
bool store_options(const Options& o);

// Tests: the defaults in effect again (the file is not touched).
void options_reset_for_tests();

}  // namespace ntrip
