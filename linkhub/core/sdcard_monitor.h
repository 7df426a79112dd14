// Waits for the SD card, mounts it when its device is there, then starts
// the log file output on it.
#pragma once

constexpr const char* kSdcardDevice = "/dev/mmcblk0p1";
constexpr const char* kSdcardMountPoint = "/media/sdcard";

// Creates a folder with mode 0777 unless it exists.
void make_dir_0777(const char* path);

// True when a line of the mount table names both the card's device and its
// mount point.
bool sdcard_is_mounted(const char* mounts_file = "/proc/self/mounts");

// Thread body (started detached): checks every 10 s; gives up after the
// tenth failed mount attempt, logging then stays off.
void* sdcard_monitor_thread(void* arg);
