// Storage housekeeping: when the module's internal overlay file system is
// 90 % full, files left below its copy of the SD card's mount point
// (written there while no card was in) are deleted, oldest first, until
// the usage is below 90 %.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

constexpr const char* kOverlayRoot = "/overlay/root";
constexpr const char* kOverlayTree = "/overlay/root/media/sdcard";  // the only folder cleaned
constexpr int kOverlayFullPercent = 90;
constexpr size_t kFilePathSize = 1024;  // paths of at most 1023 characters

struct FileInfo {
    char path[kFilePathSize];
    time_t ctime;  // status change time, 0 when unreadable
};

// The usage in percent of the "overlayfs:/overlay/root" line of a "df -h"
// output (its numbers on the same line or, when the name stood alone, on
// the next line holding a '%'), or -1 when there is no such line.
int overlay_usage_from_df(const std::string& df_output);

// Runs "df -h"; at 90 % or more cleans up kOverlayTree.
void check_filesystem_usage();

// Deletes the oldest files below kOverlayTree while the file system of
// `path` is 90 % full or more. Passes over files being written now
// (changed in the last two minutes, or open in a process). Never follows a
// symbolic link and never deletes outside kOverlayTree.
void cleanup_old_files(const char* path);
// The same for another tree (tests).
void cleanup_old_files_in(const char* path, const char* tree);
// The same with the usage in percent asked of usage_percent() before each
// deletion (-1: no figures, the cleanup stops). Tests.
void cleanup_old_files_by(const char* tree, const std::function<int()>& usage_percent);

// Appends every file below `path` (recursively; symbolic links are listed,
// never followed) to the growable list. Returns 0, or -1 when the list
// could not grow (what was found so far stays in it).
int traverse_directory(const char* path, FileInfo** list, size_t* count, size_t* capacity);

// qsort order of the list, oldest first: 1 when a is newer than b, -1 when
// older, 0 for the same second.
int compare_files(const void* a, const void* b);

// Thread body: check_filesystem_usage() at start and every 600 s.
void* emmcCheck_thread(void* arg);
