// linkhub's version text: start-up log, the NTRIP Source-Agent line, the
// web API's module information.
#pragma once

extern const char* const cVersion;
