// The df reading, the list order, and the listing that never follows a
// symbolic link. Deleting on a really full file system is shown on the
// real program (tests/system/test_services_storage.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "services/storage.h"
#include "testing/recording_system.h"

namespace {

TEST(OverlayUsageFromDf, ReadsBothLayouts) {
    const std::string head = "Filesystem                Size      Used Available Use% Mounted on\n";
    struct Case {
        const char* what;
        std::string out;
        int usage;
    };
    const Case cases[] = {
        {"one line", head + "/dev/root 10M 9M 1M 90% /rom\noverlayfs:/overlay/root   28.0M  25.5M   2.5M  91% /\n", 91},
        {"name on a line of its own",
         head + "overlayfs:/overlay/root\n                         28.0M     24.9M      3.1M  89% /\ntmpfs 1M 0 1M 0% "
                "/tmp\n",
         89},
        {"exactly 90", head + "overlayfs:/overlay/root 4.0M 3.6M 409.6K 90% /\n", 90},
        {"decimal usage is truncated", "overlayfs:/overlay/root 1 1 1 95.7 % /\n", 95},
        {"other lines before do not count", "tmpfs 1M 1M 0 100% /tmp\noverlayfs:/overlay/root\n  1 1 1 12% /\n", 12},
        {"no overlay line", head + "tmpfs 1M 1M 0 100% /tmp\n", -1},
        {"overlay without any percent", "overlayfs:/overlay/root\n", -1},
        {"no digits before the sign", "overlayfs:/overlay/root x %\n", 0},
        {"empty", "", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(overlay_usage_from_df(c.out), c.usage) << c.what;
}

TEST(OverlayUsageFromDf, LongLinesAreReadInPieces) {
    // The '%' beyond the first 511 bytes of the name's line belongs to the
    // next piece, which still follows the name.
    std::string out = "overlayfs:/overlay/root" + std::string(600, ' ') + "93% /\n";
    EXPECT_EQ(overlay_usage_from_df(out), 93);
}

TEST(CompareFiles, OldestFirst) {
    FileInfo list[4] = {};
    const time_t times[] = {300, 100, 0, 200};
    for (int i = 0; i < 4; ++i) {
        snprintf(list[i].path, sizeof list[i].path, "f%ld", static_cast<long>(times[i]));
        list[i].ctime = times[i];
    }
    qsort(list, 4, sizeof(FileInfo), compare_files);
    EXPECT_STREQ(list[0].path, "f0");
    EXPECT_STREQ(list[1].path, "f100");
    EXPECT_STREQ(list[2].path, "f200");
    EXPECT_STREQ(list[3].path, "f300");
    EXPECT_EQ(compare_files(&list[1], &list[0]), 1);
    EXPECT_EQ(compare_files(&list[0], &list[1]), -1);
    EXPECT_EQ(compare_files(&list[1], &list[1]), 0);
}

TEST(TraverseDirectory, ListsFilesGrowsAndNeverFollowsLinks) {
    char tmpl[] = "/tmp/tree_XXXXXX";
    std::string top = mkdtemp(tmpl);
    std::string tree = top + "/tree";
    std::string outside = top + "/outside";
    ASSERT_EQ(system(("mkdir -p '" + tree + "/a/b' '" + outside + "'").c_str()), 0);
    std::ofstream(outside + "/precious") << "x";
    std::set<std::string> want;
    for (int i = 0; i < 150; ++i) {  // past the first 100 records
        std::string f = tree + (i % 2 ? "/a/b/f" : "/f") + std::to_string(i);
        std::ofstream(f) << i;
        want.insert(f);
    }
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/a/link_file").c_str()), 0);
    want.insert(tree + "/link_dir");     // the links themselves are entries,
    want.insert(tree + "/a/link_file");  // what they point at is not

    size_t count = 0;
    size_t capacity = 0;
    FileInfo* list = nullptr;
    ASSERT_EQ(traverse_directory(tree.c_str(), &list, &count, &capacity), 0);
    std::set<std::string> got;
    for (size_t i = 0; i < count; ++i) {
        got.insert(list[i].path);
        EXPECT_GT(list[i].ctime, 0) << list[i].path;
    }
    EXPECT_EQ(got, want);
    EXPECT_GE(capacity, count);
    free(list);

    // A tree that is itself a link is not entered.
    count = 0;
    capacity = 0;
    list = nullptr;
    EXPECT_EQ(traverse_directory((tree + "/link_dir").c_str(), &list, &count, &capacity), 0);
    EXPECT_EQ(count, 0u);
    free(list);
    ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
}

// The deletion path on a real tree, with the usage taken from how many
// entries are left: oldest first, never what a process holds open or what
// changed in the last two minutes, a link deleted as itself (what it
// points at stays), and it stops as soon as the usage is below 90 %.
TEST(CleanupOldFiles, DeletesOldestFirstKeepsFilesInUseAndStopsBelowTheLimit) {
    sys::RecordingSystem rec;
    rec.wall = time(nullptr);
    sys::ScopedSystem use(rec);
    char tmpl[] = "/tmp/clean_XXXXXX";
    std::string top = mkdtemp(tmpl);
    std::string tree = top + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/day").c_str(), 0755), 0);
    std::ofstream(top + "/precious") << "outside the tree";
    // Groups one second apart (the list is sorted by whole seconds of the
    // status-change time, which setting the times also moves).
    const std::vector<std::vector<std::string>> groups = {
        {"old_link", "day/a"},   // oldest: deleted
        {"b_open", "c_recent"},  // in use: kept
        {"day/d"},               // deleted, which brings the usage below 90
        {"e"},                   // newest: kept
    };
    const timespec old_times[2] = {{rec.wall - 3600, 0}, {rec.wall - 3600, 0}};
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g) usleep(1100000);
        for (const std::string& name : groups[g]) {
            std::string p = tree + "/" + name;
            if (name == "old_link")
                ASSERT_EQ(symlink((top + "/precious").c_str(), p.c_str()), 0);
            else
                std::ofstream(p) << name;
            if (name != "c_recent") {
                ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
            }
        }
    }
    int held = open((tree + "/b_open").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    auto left = [&] {
        std::set<std::string> names;
        for (const auto& g : groups)
            for (const auto& n : g) {
                struct stat st {};
                if (lstat((tree + "/" + n).c_str(), &st) == 0) names.insert(n);
            }
        return names;
    };
    // 6 entries: 92 %; each deletion takes 1 %.
    cleanup_old_files_by(tree.c_str(), [&] { return 86 + static_cast<int>(left().size()); });
    close(held);
    EXPECT_EQ(left(), (std::set<std::string>{"b_open", "c_recent", "e"}));
    struct stat st {};
    EXPECT_EQ(stat((top + "/precious").c_str(), &st), 0) << "a link's target is never deleted";
    // No figures: nothing deleted.
    cleanup_old_files_by(tree.c_str(), [] { return -1; });
    EXPECT_EQ(left(), (std::set<std::string>{"b_open", "c_recent", "e"}));
    ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
}

}  // namespace
