// linkhub's version text: printed at start-up and reported by the web API.
#pragma once

extern const char* const cVersion;
