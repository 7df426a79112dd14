// Camera supervision: keeps the one wanted camera stream program running
// (aim, stake-out or the cq50 streamer), following the camera switches of
// the live configuration record (state/camera_switches.h).
#pragma once

constexpr int kMaxCameras = 5;
constexpr int kCameraPathSize = 256;  // "/dev/<node>", at most 255 characters
constexpr int kCameraNameSize = 64;   // USB interface name, at most 63

struct CameraEntry {
    char path[kCameraPathSize];
    char name[kCameraNameSize];
};

// Scans "/sys/class/video4linux" (sys::path(sys::Path::video4linux)): every "video*" node with a readable
// device/interface file, in node-number order, at most kMaxCameras. An
// unreadable directory leaves list and count as they were; node names that
// are not plain names ([A-Za-z0-9._-]) are passed over, since the path goes
// into a shell command.
void get_camera_list(CameraEntry* list, int* count);
// The same over another sysfs folder (tests).
void get_camera_list_in(const char* dir, CameraEntry* list, int* count);

// Chooses the front (aim) and bottom (stake-out) camera paths from the
// list; each is "N/A" when there is nothing to choose, and bottom stays
// empty when a bottom camera is among three or more devices. front and
// bottom hold kCameraPathSize bytes.
void select_cameras(const CameraEntry* list, int count, char* front, char* bottom);

// One pass of the supervising loop, waits included: starts or kills the
// programs for the switches as they are now.
void camera_pass();

// Thread body: camera_pass() for ever.
void* camera_thread(void* arg);
