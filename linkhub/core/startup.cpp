#include "core/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "command/command.h"
#include "core/config_file.h"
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

constexpr int kMainPollMs = 200;
// While the board streams, the poll waits at most this long, so the rings
// the links read never fill between two turns: the smallest of them (the
// 512-byte INS ring) holds 11 ms of a full 460800-baud stream of INS lines,
// the receive ring 444 ms; a 200 ms wait would overrun the small rings at
// realistic rates and hold a board byte up to 200 ms before a peer gets it.
// With the board silent for a second the loop goes back to 200 ms.
constexpr int kBusyPollMs = 5;
constexpr uint64_t kBusyHoldMs = 1000;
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

int main_poll_wait_ms(uint32_t board_pos, uint64_t now_ms) {
    static uint32_t s_last_pos = 0;
    static uint64_t s_last_data_ms = 0;
    static bool s_seen = false;
    if (!s_seen || board_pos != s_last_pos) {
        s_seen = true;
        s_last_pos = board_pos;
        s_last_data_ms = now_ms;
    }
    return now_ms - s_last_data_ms < kBusyHoldMs ? kBusyPollMs : kMainPollMs;
}

void main_loop_turn(mg_mgr* mgr) {
    uint32_t board_pos = shm::load_pos(&USARTINFO->write_pos);
    Process_UserCommand_Data(USARTINFO->data, board_pos, shm::kRecvCapacity);
    shm::store_pos(&USARTINFO->command_cursor, USARTINFO_OUT_COMMAND);
    link_sources_observe();  // before the rings can fill again: overruns are known
    mg_mgr_poll(mgr, main_poll_wait_ms(board_pos, mg_millis()));
    flush_usart_send_queue();
    ProcessConfigFile(kConfigFilePath);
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

    for (unsigned turn = 1;; ++turn) {
        if (!s_listener && turn % kListenRetryTurns == 0) listen_http(&mgr);
        main_loop_turn(&mgr);
    }
}
