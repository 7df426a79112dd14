#include "services/storage.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "log/elog.h"
#include "sys_seam.h"

namespace {

constexpr const char* kOverlayName = "overlayfs:/overlay/root";
constexpr size_t kDfLineMax = 511;  // longer lines are read in pieces
constexpr size_t kInitialRecords = 100;
constexpr unsigned kCheckIntervalMs = 600 * 1000;
// A recording appends at least every few seconds; a file changed this
// recently may be the one being recorded.
constexpr time_t kActiveWindowS = 120;

void report(const char* what) {
    int err = errno;
    log_e("%s: %s", what, std::strerror(err));
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(err));
}

// The number just before the first '%' of line, or -1 without a '%'.
int percent_before_sign(const std::string& line) {
    size_t pct = line.find('%');
    if (pct == std::string::npos) return -1;
    size_t end = pct;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    size_t begin = end;
    while (begin > 0 && (std::isdigit(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '.')) --begin;
    return std::atoi(line.substr(begin, end - begin).c_str());
}

// Every path some process holds open, as /proc/<pid>/fd shows it.
std::set<std::string> open_files() {
    std::set<std::string> paths;
    DIR* proc = opendir("/proc");
    if (!proc) return paths;
    while (dirent* p = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
        std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[kFilePathSize];
            ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target - 1);
            if (n > 0) paths.emplace(target, static_cast<size_t>(n));
        }
        closedir(fds);
    }
    closedir(proc);
    return paths;
}

// A file that may be being written now: changed lately (or in the future
// of a clock that was set back), or open in a process under its own path
// or, seen through the overlay, under the path below the overlay's root.
bool in_use(const char* path, const std::set<std::string>& open) {
    if (open.count(path)) return true;
    size_t root_len = std::strlen(kOverlayRoot);
    if (std::strncmp(path, kOverlayRoot, root_len) == 0 && path[root_len] == '/' && open.count(path + root_len))
        return true;
    struct stat st {};
    if (lstat(path, &st) != 0) return false;
    time_t now = sys::wall_clock();
    return st.st_mtime > now - kActiveWindowS;
}

// Removes tree/rel without following any symbolic link on the way: each
// folder is opened below the previous one with O_NOFOLLOW, so a folder
// swapped for a link after the listing cannot lead out of the tree.
int unlink_beneath(const char* tree, const char* rel) {
    int fd = open(tree, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string rest(rel);
    size_t pos;
    while ((pos = rest.find('/')) != std::string::npos) {
        std::string part = rest.substr(0, pos);
        rest.erase(0, pos + 1);
        if (part.empty()) continue;
        if (part == "..") {
            close(fd);
            errno = EPERM;
            return -1;
        }
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    int rc = (rest.empty() || rest == "..") ? (errno = EPERM, -1) : unlinkat(fd, rest.c_str(), 0);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

int traverse_fd(int dir_fd, const std::string& path, FileInfo** list, size_t* count, size_t* capacity) {
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return 0;
    }
    int rc = 0;
    while (rc == 0) {
        dirent* e = readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string full = path + "/" + e->d_name;
        if (full.size() >= kFilePathSize) {
            log_w("path too long, passed over: %.200s...", full.c_str());
            continue;
        }
        struct stat st {};
        bool have_stat = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (have_stat && S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) rc = traverse_fd(sub, full, list, count, capacity);
            continue;
        }
        if (*count == *capacity) {
            size_t grown = *capacity ? *capacity * 2 : kInitialRecords;
            void* p = std::realloc(*list, grown * sizeof(FileInfo));
            if (!p) {
                rc = -1;
                break;
            }
            *list = static_cast<FileInfo*>(p);
            *capacity = grown;
        }
        FileInfo& fi = (*list)[(*count)++];
        std::memcpy(fi.path, full.c_str(), full.size() + 1);
        fi.ctime = have_stat ? st.st_ctime : 0;
    }
    closedir(d);
    return rc;
}

}  // namespace

int overlay_usage_from_df(const std::string& out) {
    bool found = false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (end - pos > kDfLineMax) end = pos + kDfLineMax;
        std::string line = out.substr(pos, end - pos);
        pos = end;
        if (!found) {
            if (line.find(kOverlayName) == std::string::npos) continue;
            found = true;
        }
        int v = percent_before_sign(line);
        if (v >= 0) return v;
    }
    return -1;
}

void check_filesystem_usage() {
    int status = 0;
    std::string out = sys::read_command("df -h", 65536, &status);
    if (status < 0) {
        report("Failed to run df command");
        return;
    }
    int usage = overlay_usage_from_df(out);
    if (usage < kOverlayFullPercent) return;
    log_i("Overlayfs usage exceeds %d%%, cleaning up old files...\n", kOverlayFullPercent);
    cleanup_old_files(kOverlayRoot);
}

int traverse_directory(const char* path, FileInfo** list, size_t* count, size_t* capacity) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    return traverse_fd(fd, path, list, count, capacity);
}

int compare_files(const void* a, const void* b) {
    // Equal times compare equal: qsort needs a consistent order, and
    // several files of one second are the rule, not the exception.
    time_t ta = static_cast<const FileInfo*>(a)->ctime;
    time_t tb = static_cast<const FileInfo*>(b)->ctime;
    return ta > tb ? 1 : ta < tb ? -1 : 0;
}

void cleanup_old_files(const char* path) { cleanup_old_files_in(path, kOverlayTree); }

void cleanup_old_files_in(const char* path, const char* tree) {
    cleanup_old_files_by(tree, [path]() -> int {
        struct statvfs vfs {};
        if (statvfs(path, &vfs) != 0) {
            report("Failed to get filesystem stats");
            return -1;
        }
        if (vfs.f_blocks == 0) return -1;
        uint64_t used = static_cast<uint64_t>(vfs.f_blocks) - static_cast<uint64_t>(vfs.f_bfree);
        return static_cast<int>(used * 100 / static_cast<uint64_t>(vfs.f_blocks));
    });
}

void cleanup_old_files_by(const char* tree, const std::function<int()>& usage_percent) {
    size_t capacity = kInitialRecords;
    size_t count = 0;
    FileInfo* list = static_cast<FileInfo*>(std::malloc(capacity * sizeof(FileInfo)));
    if (!list) {
        log_e("Memory allocation failed");
        std::fprintf(stderr, "Memory allocation failed\n");
        return;
    }
    if (traverse_directory(tree, &list, &count, &capacity) != 0) {
        // Deleting from a partial list could take new files before old ones.
        log_e("Memory allocation failed, %zu files listed, cleanup stopped", count);
        std::fprintf(stderr, "Memory allocation failed\n");
        std::free(list);
        return;
    }
    std::qsort(list, count, sizeof(FileInfo), compare_files);
    const std::set<std::string> open = open_files();
    const size_t tree_len = std::strlen(tree);
    for (size_t i = 0; i < count; ++i) {
        int usage = usage_percent();
        if (usage < kOverlayFullPercent) break;  // (also -1: no figures)
        const char* file = list[i].path;
        if (std::strncmp(file, tree, tree_len) != 0 || file[tree_len] != '/') continue;
        if (in_use(file, open)) {
            log_i("File in use, kept: %s\n", file);
            continue;
        }
        log_i("Deleting oldest file: %s\n", file);
        if (unlink_beneath(tree, file + tree_len + 1) != 0) report("Failed to delete file");
    }
    std::free(list);
}

void* emmcCheck_thread(void*) {
    for (;;) {
        check_filesystem_usage();
        sys::sleep_ms(kCheckIntervalMs);
    }
    return nullptr;
}
