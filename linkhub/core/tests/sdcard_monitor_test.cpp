#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/sdcard_monitor.h"

namespace {

TEST(SdcardMounted, NeedsDeviceAndMountPointOnOneLine) {
    struct Case {
        const char* table;
        bool mounted;
    } cases[] = {
        {"/dev/root / ext4 rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat rw 0 0\n", true},
        {"/dev/mmcblk0p1 /mnt vfat rw 0 0\ntmpfs /media/sdcard tmpfs rw 0 0\n", false},
        {"", false},
        {"tmpfs /tmp tmpfs rw 0 0\n", false},
    };
    char path[] = "/tmp/mountsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const Case& c : cases) {
        FILE* f = fopen(path, "w");
        fputs(c.table, f);
        fclose(f);
        EXPECT_EQ(sdcard_is_mounted(path), c.mounted) << c.table;
    }
    unlink(path);
    EXPECT_FALSE(sdcard_is_mounted("/nonexistent/mounts"));
}

}  // namespace
