// Camera selection from scanned lists, the scan of a sysfs-like folder, and
// the supervising pass on the recording back-end with its fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "services/camera.h"
#include "state/camera_switches.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

struct SelectCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> devices;  // path, interface name
    const char* front;
    const char* bottom;
};

std::vector<CameraEntry> entries(const SelectCase& c) {
    std::vector<CameraEntry> v(c.devices.size());
    for (size_t i = 0; i < v.size(); ++i) {
        snprintf(v[i].path, sizeof v[i].path, "%s", c.devices[i].first);
        snprintf(v[i].name, sizeof v[i].name, "%s", c.devices[i].second);
    }
    return v;
}

TEST(SelectCameras, ChoosesFrontAndBottomByInterfaceName) {
    const SelectCase cases[] = {
        {"none", {}, "N/A", "N/A"},
        {"unknown names only", {{"/dev/video0", "Integrated Webcam"}, {"/dev/video1", "x"}}, "N/A", "N/A"},
        {"USB camera first, other second",
         {{"/dev/video0", "USB Camera"}, {"/dev/video1", "Other"}},
         "/dev/video0",
         "/dev/video1"},
        {"USB camera second", {{"/dev/video0", "Other"}, {"/dev/video1", "usb camera"}}, "/dev/video1", "/dev/video0"},
        {"USB camera alone on video0 serves both", {{"/dev/video0", "USB Camera"}}, "/dev/video0", "/dev/video0"},
        {"one PC camera: both", {{"/dev/video2", "PC Camera"}}, "/dev/video2", "/dev/video2"},
        {"PC camera of two: second entry is bottom",
         {{"/dev/video0", "Other"}, {"/dev/video1", "KR-BS-Cam2"}},
         "/dev/video0",
         "/dev/video1"},
        {"PC camera of three: bottom empty",
         {{"/dev/video0", "PC Camera"}, {"/dev/video1", "a"}, {"/dev/video2", "b"}},
         "/dev/video0",
         ""},
        {"both kinds",
         {{"/dev/video0", "Hy-QSXGA(9D35)-Camera"}, {"/dev/video1", "KR-BS-Cam1"}},
         "/dev/video1",
         "/dev/video0"},
        {"first bottom wins, last front wins",
         {{"/dev/video0", "USB Camera"},
          {"/dev/video1", "PC Camera"},
          {"/dev/video2", "KR-BS-Cam1"},
          {"/dev/video3", "KR-BS-Cam2"}},
         "/dev/video2",
         "/dev/video1"},
    };
    for (const SelectCase& c : cases) {
        std::vector<CameraEntry> list = entries(c);
        char front[kCameraPathSize] = "stale";
        char bottom[kCameraPathSize] = "stale";
        select_cameras(list.data(), static_cast<int>(list.size()), front, bottom);
        EXPECT_STREQ(front, c.front) << c.what;
        EXPECT_STREQ(bottom, c.bottom) << c.what;
    }
}

void write_node(const std::string& dir, const std::string& node, const std::string& iface) {
    std::string d = dir + "/" + node + "/device";
    ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
    std::ofstream(d + "/interface") << iface;
}

TEST(GetCameraList, ReadsNodesInNumberOrderAndKeepsLimits) {
    char tmpl[] = "/tmp/v4l_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (int i : {10, 2, 0, 1, 3, 4}) write_node(dir, "video" + std::to_string(i), "cam" + std::to_string(i) + "\r\n");
    write_node(dir, "video;reboot", "USB Camera\n");          // never becomes a shell word
    write_node(dir, "v4l-subdev0", "USB Camera\n");           // not a video node
    write_node(dir, "video5", std::string(200, 'n') + "\n");  // long name is cut
    ASSERT_EQ(mkdir((dir + "/video6").c_str(), 0755), 0);     // no interface file

    CameraEntry list[kMaxCameras] = {};
    int count = -1;
    get_camera_list_in(dir.c_str(), list, &count);
    ASSERT_EQ(count, kMaxCameras);
    const char* paths[] = {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/video4"};
    for (int i = 0; i < kMaxCameras; ++i) {
        EXPECT_STREQ(list[i].path, paths[i]);
        EXPECT_EQ(std::string(list[i].name), "cam" + std::to_string(i));
    }

    // Fewer nodes overwrite from the first entry; the long name keeps its limit.
    ASSERT_EQ(system(("rm -rf '" + dir + "'/video[0-4] '" + dir + "'/video10").c_str()), 0);
    get_camera_list_in(dir.c_str(), list, &count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].path, "/dev/video5");
    EXPECT_EQ(std::string(list[0].name), std::string(kCameraNameSize - 1, 'n'));

    // A missing folder leaves the list as it was.
    get_camera_list_in((dir + "/missing").c_str(), list, &count);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

class CameraPass : public ::testing::Test {
protected:
    void SetUp() override {
        state_reset_for_tests();
        sys_.default_status = 1;                                            // nothing runs
        sys::set_path(sys::Path::video4linux, "/nonexistent/video4linux");  // no cameras
    }
    void TearDown() override { sys::set_path(sys::Path::video4linux, nullptr); }
    void running(const char* name) { sys_.answer(std::string("pidof ") + name).status = 0; }
    std::vector<std::string> pass() {
        sys_.commands.clear();
        camera_pass();
        return sys_.commands;
    }
    sys::RecordingSystem sys_;
    sys::ScopedSystem scoped_{sys_};
};

TEST_F(CameraPass, StartsTheProgramOfTheHighestSwitch) {
    struct Case {
        const char* what;
        bool aim, stakeout, vision;
        std::vector<std::string> commands;
        unsigned long slept_ms;
    };
    const Case cases[] = {
        {"aim over stake-out and vision",
         true,
         true,
         true,
         {"pidof uvc_stream_AIM > /dev/null", "killall -9 uvc_stream_STAKEOUT",
          "/usrdata/uvc_stream_AIM -d N/A -r 800x600 -f 60 &"},
         3000},
        {"stake-out over vision",
         false,
         true,
         true,
         {"pidof uvc_stream_STAKEOUT > /dev/null", "killall -9 uvc_stream_AIM",
          "/usrdata/uvc_stream_STAKEOUT -d N/A -r 800x600 -f 60 &"},
         1000},
        {"vision",
         false,
         false,
         true,
         {"pidof cq50 > /dev/null", "killall -9 uvc_stream_STAKEOUT",
          "/usrdata/cq50 -w 1920 -h 1080 > /dev/null 2>&1 &"},
         1000},
        {"none, nothing runs",
         false,
         false,
         false,
         {"pidof uvc_stream_AIM > /dev/null", "pidof uvc_stream_STAKEOUT > /dev/null", "pidof cq50 > /dev/null"},
         1000},
    };
    for (const Case& c : cases) {
        set_camera_switch(CameraSwitch::aim, c.aim);
        set_camera_switch(CameraSwitch::stakeout, c.stakeout);
        set_camera_switch(CameraSwitch::vision, c.vision);
        unsigned long before = sys_.slept_ms;
        EXPECT_EQ(pass(), c.commands) << c.what;
        EXPECT_EQ(sys_.slept_ms - before, c.slept_ms) << c.what;
    }
}

TEST_F(CameraPass, AllSwitchesOffKillsWhatRuns) {
    running("uvc_stream_AIM");
    running("cq50");
    std::vector<std::string> want = {"pidof uvc_stream_AIM > /dev/null", "killall -9 uvc_stream_AIM",
                                     "pidof uvc_stream_STAKEOUT > /dev/null", "pidof cq50 > /dev/null",
                                     "killall -9 cq50"};
    EXPECT_EQ(pass(), want);
    EXPECT_EQ(sys_.slept_ms, 1000u);
}

TEST_F(CameraPass, RunningWaitIsElevenSecondsUnlessTheSwitchesChange) {
    running("cq50");
    set_camera_switch(CameraSwitch::vision, 1);
    EXPECT_EQ(pass(), std::vector<std::string>{"pidof cq50 > /dev/null"});
    EXPECT_EQ(sys_.slept_ms, 11000u);

    // Switched off during the wait: the pass ends at the next slice, and the
    // next one kills the program.
    struct OffAfter : sys::RecordingSystem {
        unsigned long off_at = 0;
        void sleep_ms(unsigned ms) override {
            RecordingSystem::sleep_ms(ms);
            if (slept_ms >= off_at) set_camera_switch(CameraSwitch::vision, 0);
        }
    } off;
    off.default_status = 1;
    off.answer("pidof cq50").status = 0;
    off.off_at = 2000;
    sys::ScopedSystem use_off(off);
    set_camera_switch(CameraSwitch::vision, 1);
    camera_pass();
    EXPECT_LE(off.slept_ms, 2500u);
    off.commands.clear();
    camera_pass();
    EXPECT_EQ(off.commands.back(), "killall -9 cq50");
}

}  // namespace
