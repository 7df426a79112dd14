// The part of a firmware update during which app is stopped: a small shell
// script (the supervisor) that stops app, puts the receiver in the state
// the update needs, runs the flashing tool or the package's update script
// with a deadline, and then, however the tool ended, takes the receiver out
// of direct link and starts app again. It runs in a process group of its
// own and does not need linkhub: if linkhub dies meanwhile (app, its
// watchdog, is stopped then), the supervisor still restarts app, and app
// starts linkhub again.
//
// Called on the update lane's worker; returns when the supervisor has
// ended, with the tool's exit status (-1: it could not run, was killed at
// its deadline, or the supervisor itself died). After a supervisor that
// died, linkhub does its last steps itself (receiver out of direct link,
// app started unless it runs).
#pragma once

namespace web {

// Deadlines of the tools (seconds). A board package is at most 25 MiB (the
// upload limit); at the UART's 460800 baud (46 kB/s) that is 570 s of
// transfer, plus erasing and the bootloader's resets: 15 minutes. The
// module's update script writes the module's own partitions from a package
// of the same size: the same bound.
constexpr unsigned kBoardFlashLimitS = 900;
constexpr unsigned kModuleScriptLimitS = 900;

// "/api/upDataOEM": flashes /bin/oem.pkg; the package is deleted after.
int supervise_board_update();
// "/api/upDataFirmware": runs /data/update/lte/upgradelte.sh.
int supervise_module_update();

}  // namespace web
