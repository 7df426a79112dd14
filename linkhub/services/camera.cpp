#include "services/camera.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <vector>

#include "log/elog.h"
#include "state/camera_switches.h"
#include "sys_seam.h"

namespace {

const char* const kBottomNames[] = {"Hy-QSXGA(9D35)-Camera", "PC Camera", "KR-BS-Cam2"};
const char* const kFrontNames[] = {"USB Camera", "KR-BS-Cam1"};

constexpr const char* kNoCamera = "N/A";

// One stream program: how it is asked for, started (with a device path
// where it takes one) and stopped.
struct StreamProgram {
    const char* name;
    const char* running;  // exit status 0 when it runs
    const char* kill;
};

const StreamProgram kAim{"uvc_stream_AIM", "pidof uvc_stream_AIM > /dev/null", "killall -9 uvc_stream_AIM"};
const StreamProgram kStakeout{"uvc_stream_STAKEOUT", "pidof uvc_stream_STAKEOUT > /dev/null",
                              "killall -9 uvc_stream_STAKEOUT"};
const StreamProgram kVision{"cq50", "pidof cq50 > /dev/null", "killall -9 cq50"};

constexpr const char* kStartAim = "/usrdata/uvc_stream_AIM -d %s -r 800x600 -f 60 &";
constexpr const char* kStartStakeout = "/usrdata/uvc_stream_STAKEOUT -d %s -r 800x600 -f 60 &";
constexpr const char* kStartVision = "/usrdata/cq50 -w 1920 -h 1080 > /dev/null 2>&1 &";

constexpr unsigned kScanSettleMs = 2000;  // before the aim scan
constexpr unsigned kAfterStartMs = 1000;
constexpr unsigned kRunningWaitMs = 11000;
constexpr unsigned kSliceMs = 500;  // the running wait ends early on a switch change

CameraEntry s_cameras[kMaxCameras];  // cleared at start, overwritten by each scan
int s_camera_count = 0;
char s_front[kCameraPathSize];
char s_bottom[kCameraPathSize];

bool is_running(const StreamProgram& p) { return sys::run_command(p.running) == 0; }

bool plain_node_name(const char* s) {
    for (; *s; ++s)
        if (!(std::isalnum(static_cast<unsigned char>(*s)) || *s == '_' || *s == '-' || *s == '.')) return false;
    return true;
}

bool name_in(const char* name, const char* const* table, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (strcasecmp(name, table[i]) == 0) return true;
    return false;
}

void copy_text(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

// "video10" after "video9": by the number after the prefix, then by name.
bool node_order(const std::string& a, const std::string& b) {
    unsigned long na = std::strtoul(a.c_str() + 5, nullptr, 10);
    unsigned long nb = std::strtoul(b.c_str() + 5, nullptr, 10);
    return na != nb ? na < nb : a < b;
}

// Which program the switches ask for, by priority aim, stake-out, vision
// (in the order of camera_pass's rules).
enum class Wanted { none, aim, stakeout, vision };

Wanted wanted_now() {
    if (camera_switch_on(CameraSwitch::aim)) return Wanted::aim;
    if (camera_switch_on(CameraSwitch::stakeout)) return Wanted::stakeout;
    if (camera_switch_on(CameraSwitch::vision)) return Wanted::vision;
    return Wanted::none;
}

// The wait after seeing the wanted program run; ends as soon as the
// switches ask for something else, so a switched-off program goes within
// about a second instead of up to eleven.
void wait_while_wanted(Wanted w) {
    for (unsigned waited = 0; waited < kRunningWaitMs && wanted_now() == w; waited += kSliceMs) sys::sleep_ms(kSliceMs);
}

void start_with_path(const char* format, const char* path) {
    char cmd[kCameraPathSize + 64];
    std::snprintf(cmd, sizeof cmd, format, path);
    sys::run_command(cmd);
}

void scan_and_select(const char* who) {
    get_camera_list(s_cameras, &s_camera_count);
    select_cameras(s_cameras, s_camera_count, s_front, s_bottom);
    log_v("%s Front Camera: %s\n", who, s_front);
    log_v("%s Bottom Camera: %s\n", who, s_bottom);
}

}  // namespace

void get_camera_list_in(const char* dir, CameraEntry* list, int* count) {
    DIR* d = opendir(dir);
    if (!d) {
        std::fprintf(stderr, "opendir: %s\n", std::strerror(errno));
        return;
    }
    std::vector<std::string> nodes;
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "video", 5) == 0) nodes.emplace_back(e->d_name);
    closedir(d);
    std::sort(nodes.begin(), nodes.end(), node_order);

    *count = 0;
    for (const std::string& node : nodes) {
        if (*count >= kMaxCameras) break;
        if (!plain_node_name(node.c_str()) || node.size() + 5 >= kCameraPathSize) {
            log_v("camera node name passed over: %s\n", node.c_str());
            continue;
        }
        std::string file = std::string(dir) + "/" + node + "/device/interface";
        FILE* f = std::fopen(file.c_str(), "r");
        if (!f) {
            std::fprintf(stderr, "fopen: %s\n", std::strerror(errno));
            continue;
        }
        char line[kCameraNameSize] = {};
        if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
        std::fclose(f);
        line[std::strcspn(line, "\r\n")] = '\0';
        CameraEntry& c = list[*count];
        std::snprintf(c.path, sizeof c.path, "/dev/%s", node.c_str());
        copy_text(c.name, sizeof c.name, line);
        ++*count;
        log_v("%s\n", c.name);
        log_v("Found %d camera device: %s\n", *count, c.path);
    }
}

void get_camera_list(CameraEntry* list, int* count) {
    get_camera_list_in(sys::path(sys::Path::video4linux), list, count);
}

void select_cameras(const CameraEntry* list, int count, char* front, char* bottom) {
    front[0] = bottom[0] = '\0';
    int bottom_at = -1;
    int front_at = -1;
    for (int i = 0; i < count; ++i) {
        if (name_in(list[i].name, kBottomNames, sizeof kBottomNames / sizeof *kBottomNames)) {
            if (bottom_at < 0) bottom_at = i;
            log_v("id:%d,pc_camera=%s\n", i, list[bottom_at].path);
        } else if (name_in(list[i].name, kFrontNames, sizeof kFrontNames / sizeof *kFrontNames)) {
            front_at = i;
            log_v("id:%d,usb_camera=%s\n", i, list[i].path);
        }
    }
    if (count > 0 && bottom_at >= 0 && front_at >= 0) {
        copy_text(front, kCameraPathSize, list[front_at].path);
        copy_text(bottom, kCameraPathSize, list[bottom_at].path);
        log_v("Both USB and PC cameras found.\n");
    } else if (count > 0 && bottom_at >= 0) {
        copy_text(front, kCameraPathSize, list[0].path);
        if (count == 1)
            copy_text(bottom, kCameraPathSize, list[bottom_at].path);
        else if (count == 2)
            copy_text(bottom, kCameraPathSize, list[1].path);
    } else if (count > 0 && front_at >= 0) {
        copy_text(front, kCameraPathSize, list[front_at].path);
        const bool front_is_first_node = strcasecmp(list[front_at].path, "/dev/video0") == 0;
        // With a single device the second entry does not exist: that camera
        // serves both.
        const int other = front_is_first_node ? (count > 1 ? 1 : 0) : 0;
        copy_text(bottom, kCameraPathSize, list[other].path);
    } else {
        copy_text(front, kCameraPathSize, kNoCamera);
        copy_text(bottom, kCameraPathSize, kNoCamera);
        log_v("No cameras found.\n");
    }
}

void camera_pass() {
    // What each switch runs: the program, the one it kills first, the wait
    // before the scan and which selected path it streams (none for cq50).
    struct StreamRule {
        const StreamProgram& program;
        const StreamProgram& kill_first;
        const char* starting;
        const char* scan_label;  // nullptr: no scan
        unsigned settle_ms;
        const char* start;
        const char* path;
    };
    const StreamRule rules[] = {
        {kAim, kStakeout, "Starting uvc_stream_AIM...", "aim", kScanSettleMs, kStartAim, s_front},
        {kStakeout, kAim, "Starting uvc_stream_STAKEOUT...", "stakeout", 0, kStartStakeout, s_bottom},
        {kVision, kStakeout, "cq50 is not running, starting it...", nullptr, 0, kStartVision, nullptr},
    };
    const Wanted w = wanted_now();
    if (w != Wanted::none) {
        const StreamRule& r = rules[static_cast<int>(w) - 1];
        if (is_running(r.program)) {
            log_v("%s is running", r.program.name);
            wait_while_wanted(w);
            return;
        }
        sys::run_command(r.kill_first.kill);
        log_v("%s", r.starting);
        if (r.settle_ms) sys::sleep_ms(r.settle_ms);
        if (r.scan_label) {
            scan_and_select(r.scan_label);
            start_with_path(r.start, r.path);
        } else {
            sys::run_command(r.start);
        }
        sys::sleep_ms(kAfterStartMs);
        return;
    }
    for (const StreamProgram* p : {&kAim, &kStakeout, &kVision}) {
        if (!is_running(*p)) continue;
        log_v("%s is running, kill it...", p->name);
        sys::run_command(p->kill);
    }
    sys::sleep_ms(kAfterStartMs);
}

void* camera_thread(void*) {
    std::memset(s_cameras, 0, sizeof s_cameras);
    s_camera_count = 0;
    for (;;) camera_pass();
    return nullptr;
}
