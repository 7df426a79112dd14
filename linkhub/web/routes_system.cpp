// Routes that run a program or send a file of the device: "/api/shell",
// "/api/downloadFile", "/api/toRinex".
#include <cerrno>
#include <cstring>
#include <string>

#include "log/elog.h"
#include "net/mg.h"
#include "sys_helpers.h"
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
// the whole output, whatever the exit status.
void route_shell(mg_connection* c, mg_http_message* hm) {
    char command[128];
    form_var(hm, "command", command, sizeof command);
    int status = 0;
    errno = 0;
    std::string out = sys::read_command(command, kShellOutputMax, &status);
    if (status == -1 && out.empty()) {
        int err = errno ? errno : ECHILD;
        mg_http_reply(c, 400, "", "{\"msg\": execute command failed:%s}\r\n", strerror(err));
        return;
    }
    mg_http_reply(c, 200, "", "{\"msg\": \r\n%s}\r\n", out.c_str());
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
    int status = 0;
    std::string out = sys::read_command(command, kConverterOutputMax, &status);
    if (status == -1 && out.empty()) {
        log_e("popen failed");
        mg_http_reply(c, 400, "", kFailed, 400);
        return;
    }
    for_each_line(out, [](const std::string& line) { log_i("rnxconv: %s", line.c_str()); });
    log_i("exit code: %d\n", status);
    if (status != 0) {
        mg_http_reply(c, 400, "", kFailed, 400);
        return;
    }
    mg_http_reply(c, 200, "", "{\"code\": %d,\r\n\"msg\":\"convert rinex successfully\"\r\n}", 200);
}

}  // namespace web
