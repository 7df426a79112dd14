// Prints how long an administrator password check holds the main loop:
// a full derivation at the stored count (a new or a wrong password) and a
// repeated credential that matched before (keyed digest only).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/admin_password.h"
#include "sys_seam.h"

namespace {

double ms_per_call(int n, bool (*check)(const char*), const char* pw) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) check(pw);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / n;
}

bool check(const char* pw) { return auth::admin_password_matches(pw); }

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20;
    char dir[] = "/tmp/bench-auth-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string path = std::string(dir) + "/admin_password";
    sys::set_path(sys::Path::admin_password, path.c_str());
    if (!auth::set_admin_password("bench-password")) return 1;
    std::printf("PBKDF2-HMAC-SHA256 iterations: %u\n", auth::kPbkdf2Iterations);
    std::printf("wrong password (full derivation): %.2f ms per check\n", ms_per_call(n, check, "wrong-password"));
    check("bench-password");
    std::printf("repeated good credential (keyed digest): %.4f ms per check\n",
                ms_per_call(n * 100, check, "bench-password"));
    auth::clear_admin_password();
    rmdir(dir);
    return 0;
}
