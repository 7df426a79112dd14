#include "sys_helpers.h"

namespace sys {

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else if (c != '\0')
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace sys
