// Routes that run a program or send a file of the device: "/api/shell",
// "/api/downloadFile", "/api/toRinex".
#include <cerrno>
#include <cstring>
#include <string>

#include "log/elog.h"
#include "net/mg.h"
#include "sys_helpers.h"
#include "web/route_jobs.h"
#include "web/web_routes.h"

namespace web {

namespace {

// The module has little memory: a shell command's answer and the
// converter's output are kept up to this size (the rest is read and
// dropped, so the command never blocks on a full pipe).
constexpr size_t kShellOutputMax = 4u << 20;
constexpr size_t kConverterOutputMax = 1u << 20;
constexpr size_t kOutputLineMax = 1023;  // longest output line logged in one piece
constexpr size_t kCommandMax = 511;      // longest converter command line
// A maintenance command that runs longer than this is killed (with what it
// started in the background that stayed in its group).
constexpr unsigned kShellLimitMs = 120000;
// A day's recording converts in a few minutes on the module.
constexpr unsigned kConverterLimitMs = 600000;

// Each output line (cut into pieces of at most kOutputLineMax bytes) to fn.
template <typename Fn>
void for_each_line(const std::string& out, Fn fn) {
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (end - pos > kOutputLineMax) end = pos + kOutputLineMax;
        fn(out.substr(pos, end - pos));
        pos = end;
    }
}

}  // namespace

// Runs the command by design (the page's maintenance shell); its answer is
// the whole output, whatever the exit status. The command runs on the
// system lane: the answer comes when the shell itself ends (a background
// child it leaves is not waited for) or at its deadline.
void route_shell(mg_connection* c, mg_http_message* hm) {
    char command[128];
    form_var(hm, "command", command, sizeof command);
    std::string cmd = command;
    answer_from_job(c, Lane::system, "shell", [cmd] {
        int status = 0;
        errno = 0;
        std::string out = sys::read_command(cmd, kShellOutputMax, &status, kShellLimitMs);
        if (status == -1 && out.empty()) {
            int err = errno ? errno : ECHILD;
            return Reply{400, "", std::string("{\"msg\": execute command failed:") + strerror(err) + "}\r\n"};
        }
        return Reply{200, "", "{\"msg\": \r\n" + out.substr(0, strnlen(out.c_str(), out.size())) + "}\r\n"};
    });
}

// Any file of the device by its absolute path (logs, recordings).
void route_downloadFile(mg_connection* c, mg_http_message* hm) {
    char url_name[128];
    int len = form_var(hm, "url_name", url_name, sizeof url_name);
    log_i("len:%d,url_name:%s\n", len, url_name);
    mg_http_serve_opts opts{};
    mg_http_serve_file(c, hm, url_name, &opts);
}

// Converts a recording with rnxconv; success only when the converter ends
// with status 0.
void route_toRinex(mg_connection* c, mg_http_message* hm) {
    static const char kFailed[] = "{\"code\": %d,\r\n\"msg\":\"convert rinex failed\"\r\n}";
    char file_path[128];
    int len = form_var(hm, "filePath", file_path, sizeof file_path);
    log_i("len:%d,filePath:%s\n", len, file_path);
    if (len < 1) {
        mg_http_reply(c, 400, "", kFailed, 400);
        return;
    }
    std::string command = "/bin/rnxconv -p " + sys::shell_quote(file_path) + " 2>&1";
    if (command.size() > kCommandMax) {
        log_e("convert rinex: path too long for the command line");
        mg_http_reply(c, 400, "", kFailed, 400);
        return;
    }
    answer_from_job(c, Lane::system, "toRinex", [command] {
        static const char kFailedBody[] = "{\"code\": 400,\r\n\"msg\":\"convert rinex failed\"\r\n}";
        int status = 0;
        std::string out = sys::read_command(command, kConverterOutputMax, &status, kConverterLimitMs);
        if (status == -1 && out.empty()) {
            log_e("popen failed");
            return Reply{400, "", kFailedBody};
        }
        for_each_line(out, [](const std::string& line) { log_i("rnxconv: %s", line.c_str()); });
        log_i("exit code: %d\n", status);
        if (status != 0) return Reply{400, "", kFailedBody};
        return Reply{200, "", "{\"code\": 200,\r\n\"msg\":\"convert rinex successfully\"\r\n}"};
    });
}

}  // namespace web
