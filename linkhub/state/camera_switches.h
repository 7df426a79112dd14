// The camera stream switches StakeoutStreamOn, AimStreamOn and
// VisionStreamOn of SysInfoConfig_current: set by the command layer (the
// board's CAMERA lines), read by the camera thread. They are bytes of the
// packed configuration image, so they cannot be std::atomic; every access
// from either side goes through these atomic byte loads and stores.
#pragma once

#include <cstdint>

#include "state/config_records.h"

enum class CameraStream { Stakeout, Aim, Vision };

inline uint8_t* camera_switch_field(CameraStream s) {
    switch (s) {
    case CameraStream::Stakeout: return &SysInfoConfig_current.StakeoutStreamOn;
    case CameraStream::Aim: return &SysInfoConfig_current.AimStreamOn;
    case CameraStream::Vision: break;
    }
    return &SysInfoConfig_current.VisionStreamOn;
}

inline uint8_t camera_stream_on(CameraStream s) { return __atomic_load_n(camera_switch_field(s), __ATOMIC_ACQUIRE); }

inline void set_camera_stream_on(CameraStream s, uint8_t on) {
    __atomic_store_n(camera_switch_field(s), on, __ATOMIC_RELEASE);
}
