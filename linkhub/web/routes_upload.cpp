// Firmware uploads: the GNSS board's package ("/api/upDataOEM"), the
// module's update package ("/api/upDataFirmware") and its OTA image
// ("/api/upDataOTAFirmware"). Each saves the files of a multipart form,
// installs, and answers once with the outcome. The board route stops app to
// free the UART; app is started again whatever happened, and the
// direct-link flag never stays set.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "log/elog.h"
#include "net/mg.h"
#include "state/net_run_info.h"
#include "sys_helpers.h"
#include "ubus_service.h"
#include "web/web_routes.h"

namespace web {

namespace {

constexpr const char* kRemountRoot = "mount -o remount,rw /\r";
constexpr const char* kKillApp = "killall -9 app";
constexpr const char* kStartApp = "/APP/app &";
// Receiver commands written straight to the UART while app is stopped.
constexpr const char* kUartDirectLink = "echo -e '#car,,set,device.directlink.oem1\\r\\n' > /dev/ttyS2";
constexpr const char* kUartExit = "echo -e 'EXIT=\\r\\n' > /dev/ttyS2";
constexpr const char* kUartBuildInfo = "echo -e '#car,,get,build_info\\r\\n' > /dev/ttyS2";

constexpr const char* kOemPackage = "/bin/oem.pkg";
constexpr const char* kFlashTool = "./upgrade_um980 -d /dev/ttyS2 -b 460800 -w 460800 -reset -p oem.pkg -m 0x08";
constexpr const char* kUpdateDir = "/data/update";
constexpr const char* kUpdateScript = "chmod 777 /data/update/lte/upgradelte.sh && sh /data/update/lte/upgradelte.sh";
constexpr const char* kOtaImage = "/data/update/FbfForOTA.bin";
constexpr size_t kUploadPathMax = 511;

constexpr const char* kOtaDone =
    "{\"code\":200,\"msg\":\"Upgrade completed successfully. Please reboot the system to activate the update.\"}";

int part_len(const mg_str& s) { return s.len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(s.len); }

// Runs a program to its end, its output read and dropped; its exit status
// (-1: it could not run or was killed).
int run_to_end(const std::string& command) {
    int status = -1;
    sys::read_command(command + " 2>&1", 0, &status);
    return status;
}

// An upload's own file name, kept inside its folder: no '/', no "..".
bool is_plain_file_name(const mg_str& name) {
    std::string_view v = name.view();
    return !v.empty() && v.find('/') == std::string_view::npos && v.find('\0') == std::string_view::npos &&
           v.find("..") == std::string_view::npos && v != ".";
}

bool write_whole_file(const std::string& path, const mg_str& data) {
    FILE* f = fopen(path.c_str(), "wb");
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
Saved save_uploads(const mg_http_message* hm, const char* fixed_path, const char* dir) {
    Saved saved;
    mg_http_part part{};
    size_t ofs = 0;
    while ((ofs = mg_http_next_multipart(hm->body, ofs, &part)) > 0) {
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

// Leaves the receiver's direct link and starts app again when it goes out
// of scope, however the route ends; the board route also clears the
// direct-link flag (last, once app runs again).
class AppRestart {
public:
    explicit AppRestart(bool clear_direct_link) : clear_direct_link_(clear_direct_link) {}
    ~AppRestart() {
        try {
            log_i("exit directlink oem");
            sys::run_command(kUartExit);
            log_i("restart app");
            sys::run_command(kStartApp);
        } catch (...) {
            // Out of memory for the command text: nothing more can be done
            // here; app's absence shows in the next checks.
        }
        if (clear_direct_link_) NET_run_info.direct_link = 0;
    }
    AppRestart(const AppRestart&) = delete;
    AppRestart& operator=(const AppRestart&) = delete;

private:
    bool clear_direct_link_;
};

// Deletes the board's package once the flashing is over.
class PackageRemoval {
public:
    ~PackageRemoval() {
        try {
            log_i("delete oem.pkg");
            sys::run_command("rm /bin/oem.pkg");
        } catch (...) {}
    }
};

}  // namespace

void route_upDataOEM(mg_connection* c, mg_http_message* hm) {
    log_i("upDataOEM, delet old files");
    sys::run_command(kRemountRoot);
    sys::run_command("rm -f /bin/oem.pkg");
    sys::run_command("mkdir /bin/loader");
    sys::run_command("cp /bin/R7_bootloader_update_115200.pkg /bin/loader");
    sys::run_command("cp /bin/R7_bootloader_update_460800.pkg /bin/loader");
    if (save_uploads(hm, kOemPackage, nullptr).count == 0) {
        mg_http_reply(c, 400, "",
                      "{\"code\": %d,\r\n\"msg\":\"No files uploaded or failed to save files, ofs:%d\",\r\n"
                      "\"data\":{\"state\":%d}}",
                      200, 0, 2);
        return;
    }
    log_i("recevice file success, kill app");
    sys::run_command(kKillApp);
    sys::run_command(kKillApp);
    AppRestart restart(true);  // declared first: runs after the package removal
    PackageRemoval removal;
    log_i("directlink oem");
    sys::run_command(kUartDirectLink);
    NET_run_info.direct_link = 1;
    log_i("command:%s", kFlashTool);
    int status = run_to_end(std::string("cd /bin && ") + kFlashTool);
    if (status == 0) {
        log_i("Upload success");
        mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"msg\":\"Upload success\",\r\n\"data\":{\"state\":%d}}", 200, 1);
    } else {
        log_e("execute command failed");
        log_e("upgrade_um980 exit code: %d", status);
        mg_http_reply(c, 400, "", "{\"code\": %d,\r\n\"msg\":\"Upload fail\",\r\n\"data\":{\"state\":%d}}", 200, 2);
    }
}

void route_upDataFirmware(mg_connection* c, mg_http_message* hm) {
    log_i("upDataFirmware, delet old files");
    sys::run_command(kRemountRoot);
    make_update_dir(0777);
    sys::run_command("rm -rf /data/update/*");
    Saved saved = save_uploads(hm, nullptr, kUpdateDir);
    if (saved.count == 0) {
        mg_http_reply(c, 400, "", "No files uploaded or failed to save files, ofs:%d", 0);
        return;
    }
    log_i("save file success, start unzip file:%s", saved.last_path.c_str());
    sys::run_command("mkdir /data/update");
    int status = run_to_end("unzip -o " + sys::shell_quote(saved.last_path) + " -d " + kUpdateDir);
    if (status != 0) {
        // A package that did not unpack whole is not installed; app keeps
        // running.
        log_e("execute command failed");
        log_e("unzip exit code: %d", status);
        mg_http_reply(c, 400, "", "unzip files failes");
        return;
    }
    log_i("check mcu.bin");
    log_i("checked mcu.bin, kill app");
    sys::run_command(kKillApp);
    sys::run_command(kKillApp);
    AppRestart restart(false);
    log_i("get,build_info");
    sys::run_command(kUartBuildInfo);
    log_i("unzip files success, start upgrade");
    status = run_to_end(kUpdateScript);
    if (status == 0) {
        log_i("Upload and unzip success");
        mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"msg\":\"Upload and unzip success\"}", 200);
    } else {
        log_e("execute command failed");
        log_e("upgradelte.sh exit code: %d", status);
        mg_http_reply(c, 400, "", "execute command failed");
    }
}

// Answers once, after the outcome is known.
void route_upDataOTAFirmware(mg_connection* c, mg_http_message* hm) {
    log_i("upDataOTAFirmware, delet old files");
    printf("upDataOTAFirmware, delet old files\n");
    sys::run_command(kRemountRoot);
    make_update_dir(0777);
    printf("rm -rf /data/update/FbfForOTA.bin\n");
    fflush(stdout);
    sys::run_command("rm -rf /data/update/FbfForOTA.bin");
    sys::sleep_ms(1000);
    Saved saved = save_uploads(hm, nullptr, kUpdateDir);
    if (saved.count == 0) {
        mg_http_reply(c, 400, "", "No files uploaded or failed to save files, ofs:%d", 0);
        return;
    }
    log_i("save file success, start unzip file:%s", saved.last_path.c_str());
    if (mkdir(kUpdateDir, 0755) != 0 && errno != EEXIST) {
        log_e("mkdir /data/update failed: %s", strerror(errno));
        mg_http_reply(c, 400, "", "mkdir /data/update failed");
        return;
    }
    unlink(kOtaImage);
    errno = 0;
    int status = run_to_end("unzip -o " + sys::shell_quote(saved.last_path) + " -d /data/update");
    if (status == -1) {
        log_e("popen failed: %s", strerror(errno ? errno : ECHILD));
        mg_http_reply(c, 400, "", "unzip command failed");
        return;
    }
    if (status != 0) {
        log_e("unzip failed with code %d", status << 8);  // as a wait status
        mg_http_reply(c, 400, "", "unzip failed");
        return;
    }
    FILE* image = fopen(kOtaImage, "rb");
    if (!image) {
        log_e("OTA file not found or not readable: %s, err=%s", kOtaImage, strerror(errno));
        mg_http_reply(c, 400, "", "missing FbfForOTA.bin");
        return;
    }
    fclose(image);
    log_i("unzip files success, start upgrade");
    int result = upgrade_through_sd(kOtaImage);
    if (result == 0) {
        log_i("Upgrade successfully");
        mg_http_reply(c, 200, "", "%s", kOtaDone);
    } else if (result == -1) {
        log_e("Upgrade failed");
        mg_http_reply(c, 400, "", "{\"code\":400,\"msg\":\"Upgrade failed\"}");
    } else {
        log_e("Cannot get upgrade package, check path");
        mg_http_reply(c, 400, "", "{\"code\":400,\"msg\":\"Cannot get upgrade package, check path\"}");
    }
}

}  // namespace web
