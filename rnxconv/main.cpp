// rnxconv: converts one receiver recording into RINEX 3.02 observation and
// navigation files next to it. Usage: rnxconv -p <path> [-t <value>]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "gnssType.h"
#include "parseCmpHeade.h"
#include "rnxconv.h"

namespace {

constexpr size_t kMaxArgument = 255;

// Absolute path and directory of an input that must be a readable file.
bool resolveInput(const std::string& path, GNSSDevice& dev)
{
    std::error_code ec;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::perror("open error");
        return false;
    }
    std::fclose(f);
    if (std::filesystem::is_directory(path, ec)) {
        std::fprintf(stderr, "open error: %s\n", std::strerror(EISDIR));
        return false;
    }
    if (!std::filesystem::is_regular_file(path, ec)) {  // a device or pipe would never end
        std::fputs("open error: not a regular file\n", stderr);
        return false;
    }
    std::filesystem::path abs = std::filesystem::canonical(path, ec);
    if (ec) {
        std::fprintf(stderr, "readlink error: %s\n", ec.message().c_str());
        return false;
    }
    dev.path = abs.string();
    dev.basePath = dev.path.substr(0, dev.path.rfind('/') + 1);
    return true;
}

int run(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("Usage: -p path\n", stderr);
        return 1;
    }
    std::string path;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "p:t:")) != -1) {
        std::printf("optind: %d, optarg: %s\n", optind, optarg ? optarg : "(null)");
        switch (opt) {
            case 'p':
                path.assign(optarg, strnlen(optarg, kMaxArgument));
                std::printf("The argument of -p is %s\n", path.c_str());
                break;
            case 't': std::printf("The argument of -t is %.*s\n", static_cast<int>(kMaxArgument), optarg); break;
            default:
                if (optopt == 'p') {
                    std::fputs("Error: Missing path after -p\n", stderr);
                } else if (optopt == 't') {
                    std::fputs("Error: Missing argument for -t\n", stderr);
                } else {
                    std::fprintf(stderr, "Unknown option: %c\n", optopt);
                }
                return 1;
        }
    }
    if (path.empty()) {
        std::fputs("Invalid path\n", stderr);
        return 1;
    }

    static GNSSDevice dev;
    if (!resolveInput(path, dev)) return 1;
    std::printf("%s\r\n", dev.path.c_str());
    std::printf("%s\r\n", dev.basePath.c_str());
    std::string baseName = outputBaseName(dev.path);
    std::printf("glFileName:%s\r\n", baseName.c_str());

    char header[kHeaderBufferSize];
    if (readFileHeader(dev.path.c_str(), header, sizeof header) != 0) {
        std::fputs("read file faliled\n", stderr);
        return 1;
    }
    std::printf("header content:\n%s\n", header);
    parseRangecmpHeade(&dev, header);
    std::fflush(stdout);

    fileBaseConfigInfo cfg;
    int rc = readFile(dev, cfg, baseName);
    std::fflush(stdout);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rnxconv: %s\n", e.what());
    } catch (...) {
        std::fputs("rnxconv: unexpected failure\n", stderr);
    }
    return 1;
}
