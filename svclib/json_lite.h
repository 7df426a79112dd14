// Just enough JSON for the bus messages: quoting a text for a message we
// build, and picking one value out of a reply by its path.
#pragma once

#include <string>

namespace svc::json {

// s as a JSON string literal, quotes included (control bytes escaped).
std::string quote(const std::string& s);

// The value at a '/'-separated path of object keys ("wireless/AP0/
// wifi_if_24G/channel"). Strings come back unescaped, numbers, true, false
// and null as written; objects and arrays are not values here. False when
// the path is absent, leads to a container, or the text is not JSON.
// Nesting deeper than 32 levels counts as not JSON.
bool find(const std::string& doc, const std::string& path, std::string* out);

}  // namespace svc::json
