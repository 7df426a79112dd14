// ADMINPASSWORD: the recovery of the web API's administrator password by
// someone with the receiver in hand. "#SET,ADMINPASSWORD,CLEAR*hh" clears
// it, so the web API is open again until a new one is set.
//
// Why this line cannot come from the network: configuration replies reach
// this layer only from the receive ring, which app fills from the UART, so
// only the board itself prints them. Nothing a network peer sends (link
// slots, casters, the WebSocket bridge) enters that ring: it goes the other
// way, to the board's input. The board relays a "#SET" line when the user
// changes a setting on the receiver's own console.
#include <cstring>

#include "auth/admin_password.h"
#include "dev_commands.h"
#include "line_fields.h"
#include "log/elog.h"
#include "text_compare.h"

void ExecuteCMD_DEV_ADMINPASSWORD(const char* line) {
    // A "#GET" reply only reports; the change is the console's "#SET".
    if (!StartsWith_Aa(line, "#SET,ADMINPASSWORD,")) return;
    const char* value = TextAt(line, std::strlen("#SET,ADMINPASSWORD,"));
    if (!StartsWith_Aa(value, "CLEAR") || !IsChecksumStar(value + 5)) {
        log_w("ADMINPASSWORD: unknown request");
        return;
    }
    if (auth::clear_admin_password())
        log_i("ADMINPASSWORD: administrator password cleared from the receiver's console");
}
