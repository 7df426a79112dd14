#include "web/update_supervisor.h"

#include <string>

#include "log/elog.h"
#include "sys_seam.h"

namespace web {

namespace {

constexpr const char* kPidFile = "/tmp/update_supervisor.pid";

// Shell functions every supervisor starts with.
//  bounded SECONDS CMD...: runs CMD (output dropped, no input), kills it
//    after SECONDS; its exit status (137 when killed). The guard ends
//    within a second of the tool.
//  start_app: app again unless it runs (the update script may have started
//    it); started with default signals, in the background.
// Its pid (also its process group: the runner starts it as a group leader)
// goes to kPidFile, so that linkhub can end what it left if it dies.
// HUP and PIPE are ignored while the supervisor runs: neither the end of
// linkhub's session nor a vanished reader of its output may stop it.
constexpr const char* kPrologue = R"(trap '' HUP PIPE
bounded() {
    secs=$1; shift
    "$@" >/dev/null 2>&1 </dev/null &
    pid=$!
    ( i=0; while [ $i -lt "$secs" ]; do sleep 1; kill -0 $pid 2>/dev/null || exit 0; i=$((i+1)); done
      kill -9 $pid 2>/dev/null ) >/dev/null 2>&1 </dev/null &
    wait $pid
}
start_app() {
    trap - HUP PIPE
    pidof app >/dev/null || /APP/app &
}
killall -9 app
killall -9 app
)";

// Receiver commands written straight to the UART while app is stopped.
constexpr const char* kUartDirectLink = "echo -e '#car,,set,device.directlink.oem1\\r\\n' > /dev/ttyS2\n";
constexpr const char* kUartExit = "echo -e 'EXIT=\\r\\n' > /dev/ttyS2\n";
constexpr const char* kUartBuildInfo = "echo -e '#car,,get,build_info\\r\\n' > /dev/ttyS2\n";
constexpr const char* kFlashTool = "./upgrade_um980 -d /dev/ttyS2 -b 460800 -w 460800 -reset -p oem.pkg -m 0x08";
constexpr const char* kUpdateScript =
    "sh -c 'chmod 777 /data/update/lte/upgradelte.sh && sh /data/update/lte/upgradelte.sh'";

// linkhub waits this much longer than the tool's deadline for the
// supervisor's own steps.
constexpr unsigned kSupervisorMarginS = 120;

// Runs a supervisor and, if it did not end by itself, its last steps.
int supervise(const std::string& body, unsigned tool_limit_s) {
    std::string script = std::string("echo $$ > ") + kPidFile + "\n" + kPrologue + body;
    int status = sys::run_command(script, (tool_limit_s + kSupervisorMarginS) * 1000u);
    if (status < 0) {
        // Whatever it left running (the tool on the UART) goes first.
        log_e("update supervisor did not finish: stopping its tool, leaving direct link and starting app");
        sys::run_command(std::string("kill -9 -$(cat ") + kPidFile + ") 2>/dev/null");
        sys::run_command(kUartExit);
        sys::run_command("pidof app >/dev/null || /APP/app &");
    }
    return status;
}

}  // namespace

int supervise_board_update() {
    log_i("command:%s", kFlashTool);
    std::string body = kUartDirectLink;
    body += "cd /bin && bounded " + std::to_string(kBoardFlashLimitS) + " " + kFlashTool + "\nrc=$?\n";
    body += "rm /bin/oem.pkg\n";
    body += kUartExit;
    body += "start_app\nexit $rc\n";
    return supervise(body, kBoardFlashLimitS);
}

int supervise_module_update() {
    std::string body = kUartBuildInfo;
    body += "bounded " + std::to_string(kModuleScriptLimitS) + " " + kUpdateScript + "\nrc=$?\n";
    body += kUartExit;
    body += "start_app\nexit $rc\n";
    return supervise(body, kModuleScriptLimitS);
}

}  // namespace web
