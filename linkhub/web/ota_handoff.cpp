#include "web/ota_handoff.h"

#include <sys/stat.h>

#include <string>

#include "sys_helpers.h"
#include "web/web_routes.h"

int web_ota_handoff(const char* image_path) {
    struct stat st {};
    if (stat(image_path, &st) != 0) return -2;
    std::string message = "{\"type\":2,\"size\":" + std::to_string(static_cast<unsigned long long>(st.st_size)) +
                          ",\"url\":\"" + web::json_text(image_path) +
                          "\",\"username\":\"\",\"password\":\"\",\"sync\":1}";
    int status = sys::run_command("ubus -t 60 call ota download " + sys::shell_quote(message));
    return status == 0 ? 0 : -1;
}
