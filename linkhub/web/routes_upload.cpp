// Firmware uploads: the GNSS board's package ("/api/upDataOEM"), the
// module's update package ("/api/upDataFirmware") and its OTA image
// ("/api/upDataOTAFirmware"). Each hands the request's body to the update
// lane's worker (web/held_body.h: no copy), which prepares the folders,
// saves the files of the multipart form, installs, and answers once with
// the outcome: the main loop never waits for the card or the flash. One
// update at a time: an upload that comes while another is being saved or
// installed is answered 503 and touches no file. From app's stop to its restart
// the update belongs to the supervisor (update_supervisor.h), which does
// not need linkhub to survive; the direct-link flag is set only while the
// board is flashed.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "log/elog.h"
#include "net/mg.h"
#include "state/net_run_info.h"
#include "sys_helpers.h"
#include "ubus_service.h"
#include "web/held_body.h"
#include "web/route_jobs.h"
#include "web/update_supervisor.h"
#include "web/web_routes.h"

namespace web {

namespace {

constexpr const char* kRemountRoot = "mount -o remount,rw /";

constexpr const char* kOemPackage = "/bin/oem.pkg";
constexpr const char* kUpdateDir = "/data/update";
// A package of up to 25 MiB unpacks in well under a minute on the module;
// a stuck unzip is killed after 5.
constexpr unsigned kUnzipLimitMs = 300000;
constexpr const char* kOtaImage = "/data/update/FbfForOTA.bin";
constexpr size_t kUploadPathMax = 511;

constexpr const char* kOtaDone =
    "{\"code\":200,\"msg\":\"Upgrade completed successfully. Please reboot the system to activate the update.\"}";

int part_len(const mg_str& s) { return s.len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(s.len); }

// Runs a program to its end (at most limit_ms), its output read and
// dropped; its exit status (-1: it could not run, was killed or passed its
// deadline).
int run_to_end(const std::string& command, unsigned limit_ms) {
    int status = -1;
    sys::read_command(command + " 2>&1", 0, &status, limit_ms);
    return status;
}

// An upload's own file name, kept inside its folder: no '/', no "..".
bool is_plain_file_name(const mg_str& name) {
    std::string_view v = name.view();
    return !v.empty() && v.find('/') == std::string_view::npos && v.find('\0') == std::string_view::npos &&
           v.find("..") == std::string_view::npos && v != ".";
}

bool write_whole_file(const std::string& path, const mg_str& data) {
    FILE* f = fopen(path.c_str(), "wbe");  // (not inherited by commands started meanwhile)
    if (!f) {
        log_e("Error opening file");
        return false;
    }
    bool ok = fwrite(data.ptr, 1, data.len, f) == data.len;
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        // A partial package must never be installed.
        log_e("Error writing file:%s", path.c_str());
        remove(path.c_str());
    }
    return ok;
}

struct Saved {
    int count = 0;
    std::string last_path;
};

// Saves every part with a file name: to fixed_path (the board's package,
// the last one wins) or under dir by its own name.
Saved save_uploads(mg_str body, const char* fixed_path, const char* dir) {
    Saved saved;
    mg_http_part part{};
    size_t ofs = 0;
    while ((ofs = mg_http_next_multipart(body, ofs, &part)) > 0) {
        if (part.filename.len == 0) {
            log_i("part.filename.len:%d", 0);
            continue;
        }
        std::string path;
        if (fixed_path) {
            log_i("recevice file:%.*s", part_len(part.filename), part.filename.ptr);
            log_i("save as oem.pkg");
            path = fixed_path;
        } else {
            if (!is_plain_file_name(part.filename)) {
                log_e("refused file name:%.*s", part_len(part.filename), part.filename.ptr);
                continue;
            }
            path = std::string(dir) + "/" + std::string(part.filename.view());
            if (path.size() > kUploadPathMax) {
                log_e("refused file name:%.*s", part_len(part.filename), part.filename.ptr);
                continue;
            }
        }
        if (!write_whole_file(path, part.body)) continue;
        ++saved.count;
        saved.last_path = path;
        log_i("recevice file success, save file:%s", path.c_str());
    }
    if (saved.count == 0) log_e("No files uploaded or failed to save files, ofs:%d", 0);
    return saved;
}

void make_update_dir(mode_t mode) {
    mkdir("/data", 0755);
    if (mkdir(kUpdateDir, mode) == 0) chmod(kUpdateDir, mode);
}

// Uploads taken and not yet answered (main loop adds, the lane's worker
// takes away).
std::atomic<int> s_updates{0};

// Runs an upload's work on the update lane with its body, or answers 503
// when another update is still in hand (its files must not be replaced
// under it) or the body could not be kept.
void start_update(mg_connection* c, mg_http_message* hm, const char* name, std::function<Reply(mg_str body)> work) {
    if (s_updates.load() > 0) {
        log_e("%s: an update is in progress", name);
        mg_http_reply(c, 503, "", "busy, try again later\n");
        return;
    }
    std::shared_ptr<HeldBody> held = HeldBody::take(c, hm);
    if (!held) {
        mg_http_reply(c, 503, "", "busy, try again later\n");
        return;
    }
    s_updates.fetch_add(1);
    answer_from_job(c, Lane::update, name, [held, work = std::move(work)] {
        struct Done {
            ~Done() { s_updates.fetch_sub(1); }
        } done;
        return work(held->body());
    });
}

}  // namespace

void route_upDataOEM(mg_connection* c, mg_http_message* hm) {
    start_update(c, hm, "upDataOEM", [](mg_str body) {
        log_i("upDataOEM, delet old files");
        sys::run_command(kRemountRoot);
        sys::run_command("rm -f /bin/oem.pkg");
        sys::run_command("mkdir /bin/loader");
        sys::run_command("cp /bin/R7_bootloader_update_115200.pkg /bin/loader");
        sys::run_command("cp /bin/R7_bootloader_update_460800.pkg /bin/loader");
        if (save_uploads(body, kOemPackage, nullptr).count == 0) {
            return Reply{400, "",
                         "{\"code\": 200,\r\n\"msg\":\"No files uploaded or failed to save files, ofs:0\",\r\n"
                         "\"data\":{\"state\":2}}"};
        }
        log_i("recevice file success, kill app");
        log_i("directlink oem");
        // Nothing of linkhub's may reach the UART while the board is flashed.
        NET_run_info.direct_link = 1;
        int status = supervise_board_update();
        log_i("delete oem.pkg");
        log_i("exit directlink oem");
        log_i("restart app");
        NET_run_info.direct_link = 0;
        if (status == 0) {
            log_i("Upload success");
            return Reply{200, "", "{\"code\": 200,\r\n\"msg\":\"Upload success\",\r\n\"data\":{\"state\":1}}"};
        }
        log_e("execute command failed");
        log_e("upgrade_um980 exit code: %d", status);
        return Reply{400, "", "{\"code\": 200,\r\n\"msg\":\"Upload fail\",\r\n\"data\":{\"state\":2}}"};
    });
}

void route_upDataFirmware(mg_connection* c, mg_http_message* hm) {
    start_update(c, hm, "upDataFirmware", [](mg_str body) {
        log_i("upDataFirmware, delet old files");
        sys::run_command(kRemountRoot);
        make_update_dir(0777);
        sys::run_command("rm -rf /data/update/*");
        Saved saved = save_uploads(body, nullptr, kUpdateDir);
        if (saved.count == 0) return Reply{400, "", "No files uploaded or failed to save files, ofs:0"};
        log_i("save file success, start unzip file:%s", saved.last_path.c_str());
        sys::run_command("mkdir /data/update");
        int status = run_to_end("unzip -o " + sys::shell_quote(saved.last_path) + " -d " + kUpdateDir, kUnzipLimitMs);
        if (status != 0) {
            // A package that did not unpack whole is not installed; app
            // keeps running.
            log_e("execute command failed");
            log_e("unzip exit code: %d", status);
            return Reply{400, "", "unzip files failes"};
        }
        log_i("check mcu.bin");
        log_i("checked mcu.bin, kill app");
        log_i("get,build_info");
        log_i("unzip files success, start upgrade");
        status = supervise_module_update();
        log_i("exit directlink oem");
        log_i("restart app");
        if (status == 0) {
            log_i("Upload and unzip success");
            return Reply{200, "", "{\"code\": 200,\r\n\"msg\":\"Upload and unzip success\"}"};
        }
        log_e("execute command failed");
        log_e("upgradelte.sh exit code: %d", status);
        return Reply{400, "", "execute command failed"};
    });
}

// Unpacks the OTA package and hands its image to the OTA service (on the
// update lane).
static Reply install_ota(const std::string& package) {
    if (mkdir(kUpdateDir, 0755) != 0 && errno != EEXIST) {
        log_e("mkdir /data/update failed: %s", strerror(errno));
        return Reply{400, "", "mkdir /data/update failed"};
    }
    unlink(kOtaImage);
    errno = 0;
    int status = run_to_end("unzip -o " + sys::shell_quote(package) + " -d /data/update", kUnzipLimitMs);
    if (status == -1) {
        log_e("popen failed: %s", strerror(errno ? errno : ECHILD));
        return Reply{400, "", "unzip command failed"};
    }
    if (status != 0) {
        log_e("unzip failed with code %d", status << 8);  // as a wait status
        return Reply{400, "", "unzip failed"};
    }
    FILE* image = fopen(kOtaImage, "rb");
    if (!image) {
        log_e("OTA file not found or not readable: %s, err=%s", kOtaImage, strerror(errno));
        return Reply{400, "", "missing FbfForOTA.bin"};
    }
    fclose(image);
    log_i("unzip files success, start upgrade");
    int result = upgrade_through_sd(kOtaImage);
    if (result == 0) {
        log_i("Upgrade successfully");
        return Reply{200, "", kOtaDone};
    }
    if (result == -1) {
        log_e("Upgrade failed");
        return Reply{400, "", "{\"code\":400,\"msg\":\"Upgrade failed\"}"};
    }
    log_e("Cannot get upgrade package, check path");
    return Reply{400, "", "{\"code\":400,\"msg\":\"Cannot get upgrade package, check path\"}"};
}

// Answers once, after the outcome is known.
void route_upDataOTAFirmware(mg_connection* c, mg_http_message* hm) {
    start_update(c, hm, "upDataOTAFirmware", [](mg_str body) {
        log_i("upDataOTAFirmware, delet old files");
        printf("upDataOTAFirmware, delet old files\n");
        sys::run_command(kRemountRoot);
        make_update_dir(0777);
        printf("rm -rf /data/update/FbfForOTA.bin\n");
        fflush(stdout);
        sys::run_command("rm -rf /data/update/FbfForOTA.bin");
        Saved saved = save_uploads(body, nullptr, kUpdateDir);
        if (saved.count == 0) return Reply{400, "", "No files uploaded or failed to save files, ofs:0"};
        log_i("save file success, start unzip file:%s", saved.last_path.c_str());
        return install_ota(saved.last_path);
    });
}

}  // namespace web
