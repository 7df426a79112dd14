// The web API's administrator password: one salted, slowly derived record
// in a file of its own (sys::Path::admin_password, mode 0600), written
// atomically. No record means no password: the API is open as it always
// was. Main loop only (the web routes and the board's recovery command).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace auth {

// PBKDF2-HMAC-SHA256 iterations of a new record (each record carries its
// own count, so a later build may raise it without breaking stored ones).
// A derivation runs on the main loop: once per login, once per Basic
// credential until it has matched (then a keyed digest of it is kept, see
// admin_password_matches), twice per password change, and at most 5 times
// a minute per client address for wrong passwords (web/login_limiter.h).
// 30000 iterations take about 7 ms on the development PC and, at the 5 to
// 8 times slower ARM core of the module, 35 to 60 ms: well inside the
// 200 ms poll of the main loop and the 1 s a partial correction frame may
// wait, while a guess still costs an attacker with the file 60000 SHA-256
// blocks. bench/auth prints the figure of the machine it runs on.
constexpr unsigned kPbkdf2Iterations = 30000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kMinPasswordLength = 8;
constexpr size_t kMaxPasswordLength = 127;

// A record is in place. A damaged or unreadable one counts as set (and
// matches nothing), so a broken file never opens the API; the board's
// recovery command clears it.
bool admin_password_set();

// password matches the record (constant-time comparison). False when no
// record is set.
bool admin_password_matches(std::string_view password);

// Stores a new record for password (new salt). False when the file could
// not be written; the old record is then still in place.
bool set_admin_password(std::string_view password);

// Removes the record: the API is open again. False when the file could not
// be removed.
bool clear_admin_password();

// n bytes from the kernel's random source (getrandom). False on failure.
bool random_bytes(void* buf, size_t n);

// n random bytes as 2n lower-case hex digits; empty on failure.
std::string random_hex(size_t n);

// a and b (n bytes each) are equal; the time taken does not depend on
// where they differ.
bool equal_in_constant_time(const void* a, const void* b, size_t n);

// Replaces the record file with text: a temporary file beside it, flushed,
// then renamed over it, so a kill at any point leaves the old record or
// the new one. Used by set_admin_password; exposed for tests.
bool store_admin_password_record(const std::string& text);

// The record's text for password with the given salt and count (one line:
// "pbkdf2-sha256$<count>$<salt hex>$<hash hex>\n"); exposed for tests.
std::string admin_password_record(std::string_view password, const unsigned char* salt, unsigned iterations);

}  // namespace auth
