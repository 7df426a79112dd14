#include "core/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "board_wake.h"
#include "command/command.h"
#include "core/config_file.h"
#include "core/loop_pacing.h"
#include "core/sdcard_monitor.h"
#include "links/heartbeat.h"
#include "links/link_source.h"
#include "links/ntrip_options.h"
#include "links/usart_send.h"
#include "log/elog.h"
#include "net/mg.h"
#include "services/camera.h"
#include "services/storage.h"
#include "state/net_run_info.h"
#include "state/version.h"
#include "sys_helpers.h"
#include "web/web_api.h"

pthread_t thread_Heartbeat;
pthread_t thread_Camera;
pthread_t thread_EMMCCheck;

namespace {

constexpr int kListenRetryTurns = 25;  // about every 5 s while port 80 is taken

// Start-up failures go to the log and, since logging may not run yet, to
// the error stream as well.
void report_failure(const char* step) {
    int err = errno;
    log_e("%s", step);
    errno = err;
    perror(step);
}

void* attach(int key, const char* get_step, const char* at_step) {
    int id = shmget(key, shm::kSegmentSize, 0666);
    if (id < 0) {
        report_failure(get_step);
        return nullptr;
    }
    log_i("INIT: usart %s success", get_step);
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        report_failure(at_step);
        return nullptr;
    }
    log_i("INIT: usart %s success", at_step);
    return p;
}

mg_connection* s_listener = nullptr;

// A worker that cannot start is logged; start-up goes on without it.
void start_worker(pthread_t* handle, void* (*body)(void*), const char* name) {
    if (pthread_create(handle, nullptr, body, nullptr) != 0)
        log_e("%s failed", name);
    else
        log_i("INIT: %s success", name);
}

void listen_http(mg_mgr* mgr) {
    s_listener = mg_http_listen(mgr, kHttpListenUrl, fn_POST, nullptr);
    if (!s_listener) log_e("listen on %s failed, will retry", kHttpListenUrl);
}

}  // namespace

bool attach_segments() {
    void* recv = attach(shm::kRecvKey, "shmget", "shmat");
    if (!recv) return false;
    USARTINFO = static_cast<shm::RecvSegment*>(recv);
    USARTINFO_OUT_WS = 0;
    // The command consumer carries on where the previous linkhub stopped, so
    // a restart neither runs old board lines again (time sentences, recording
    // frames) nor skips new ones. A new segment holds 0: the first start
    // reads from the beginning of the ring.
    uint32_t cursor = shm::load_pos(&USARTINFO->command_cursor);
    USARTINFO_OUT_COMMAND = cursor < shm::kRecvCapacity ? cursor : 0;
    void* send = attach(shm::kSendKey, "shmget_send", "shmat_send");
    if (!send) return false;
    attach_send_segment(static_cast<shm::SendSegment*>(send));
    return true;
}

namespace {

uint32_t s_board_pos = 0;  // the receive segment's write_pos the command layer took up to

// The board's new bytes, taken in every poll after the network handlers and
// before the timers and the links' pushes, so what they bring into the
// rings leaves in the same poll.
void take_board_input(void*) {
    s_board_pos = shm::load_pos(&USARTINFO->write_pos);
    Process_UserCommand_Data(USARTINFO->data, s_board_pos, shm::kRecvCapacity);
    shm::store_pos(&USARTINFO->command_cursor, USARTINFO_OUT_COMMAND);
    link_sources_observe();  // before the rings can fill again: overruns are known
}

// A turn that takes this much longer than its poll wait held up the board
// stream (the receive segment holds 444 ms of it): logged, at most once a
// second with the longest of that second.
constexpr uint64_t kSlowTurnLogMs = 20;

void watch_turn(uint64_t start_ms, int wait_ms) {
    static uint64_t s_longest = 0;
    static uint64_t s_logged_ms = 0;
    const uint64_t now = mg_millis();
    const uint64_t took = now - start_ms;
    const uint64_t beyond = took > static_cast<uint64_t>(wait_ms) ? took - static_cast<uint64_t>(wait_ms) : 0;
    if (beyond > s_longest) s_longest = beyond;
    if (s_longest >= kSlowTurnLogMs && now - s_logged_ms >= 1000) {
        log_w("main loop: a turn took %llu ms beyond its poll wait", static_cast<unsigned long long>(s_longest));
        s_longest = 0;
        s_logged_ms = now;
    }
}

}  // namespace

bool listen_board_wake(mg_mgr* mgr) {
    if (mg_wake_listen(mgr, board_wake::kBoardWakePath)) return true;
    log_w("board wake-up socket %s: cannot listen, looking at the board every few ms instead",
          board_wake::kBoardWakePath);
    return false;
}

void main_loop_turn(mg_mgr* mgr, LoopPacing& pacing) {
    const uint64_t start = mg_millis();
    LoopWait w = pacing.next(s_board_pos, start);
    // Armed, app wakes the poll when new bytes are published; bytes that
    // came since the last turn took them are taken at once instead.
    bool armed = w.armed && board_wake::arm(USARTINFO, s_board_pos);
    int wait_ms = w.armed && !armed ? 0 : w.ms;
    // A changed record is saved after eleven turns: keep them as close as
    // when the link timers paced the loop, so a change is on the card soon.
    if (wait_ms > kConfigPaceMs && config_file_counting()) wait_ms = kConfigPaceMs;
    mg_mgr_poll(mgr, wait_ms);
    if (armed) board_wake::disarm(USARTINFO);
    flush_usart_send_queue();
    ProcessConfigFile(kConfigFilePath);
    watch_turn(start, wait_ms);
}

int linkhub_main() {
    pthread_t sd;
    if (pthread_create(&sd, nullptr, sdcard_monitor_thread, nullptr) == 0) pthread_detach(sd);

    static mg_mgr mgr;
    mg_log_set(0);
    mg_mgr_init(&mgr);
    ntrip::load_options();  // before the NTRIP client's first login
    log_i("Starting POST listener on %s\n", kHttpListenUrl);
    sys::run_command("/etc/init.d/adbd start");
    listen_http(&mgr);
    sys::run_command("ifconfig wlan0-vxd down");
    sleep(1);
    sys::run_command("ifconfig wlan0-vxd up");

    InitALLBuf();
    log_i("INIT: Ver:%s", cVersion);
    log_i("INIT: InitALLBuf");
    if (!attach_segments()) return 1;

    // Worker threads, in this order; one that cannot start is only logged.
    start_worker(&thread_Heartbeat, heartbeat_thread, "heartbeat_thread");
    start_worker(&thread_Camera, camera_thread, "camera_thread");
    start_worker(&thread_EMMCCheck, emmcCheck_thread, "emmcCheck_thread");

    NET_run_info.direct_link = 0;
    NET_run_info.voice_hold = 0;
    make_dir_0777("/sdcard/syslog");

    LoopPacing pacing(listen_board_wake(&mgr));
    mg_mgr_on_input(&mgr, take_board_input, nullptr);
    for (unsigned turn = 1;; ++turn) {
        if (!s_listener && turn % kListenRetryTurns == 0) listen_http(&mgr);
        main_loop_turn(&mgr, pacing);
    }
}
