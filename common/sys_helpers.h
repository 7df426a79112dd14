// Small helpers for device commands; running them goes through the
// system seam (sys_seam.h).
#pragma once

#include <string>

#include "sys_seam.h"

namespace sys {

// Quotes s as one shell word: 'it'\''s' style, safe for any byte.
std::string shell_quote(const std::string& s);

}  // namespace sys
