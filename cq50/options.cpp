#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Like atoi, without undefined behaviour on out-of-range text.
int toInt(const char* text)
{
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

}  // namespace

Options parseOptions(int argc, const char* const* argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* opt = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(opt, "-r") == 0) {
            o.rate = toInt(value);
        } else if (std::strcmp(opt, "-w") == 0) {
            o.width = toInt(value);
        } else if (std::strcmp(opt, "-h") == 0) {
            o.height = toInt(value);
        }
    }
    return o;
}
