// The three camera switches of the live configuration record
// (`AimStreamOn`, `StakeoutStreamOn`, `VisionStreamOn` in
// SysInfoConfig_current). The command layer sets them on the main thread;
// the camera thread reads them. They are single bytes inside the packed
// record image, so both sides go through these atomic byte accesses
// instead of plain field reads and writes.
#pragma once

#include <cstdint>

#include "state/config_records.h"

enum class CameraSwitch { aim, stakeout, vision };

inline uint8_t* camera_switch_byte(CameraSwitch s) {
    switch (s) {
        case CameraSwitch::aim: return &SysInfoConfig_current.AimStreamOn;
        case CameraSwitch::stakeout: return &SysInfoConfig_current.StakeoutStreamOn;
        case CameraSwitch::vision: break;
    }
    return &SysInfoConfig_current.VisionStreamOn;
}

// 1 means on; any other value counts as off.
inline bool camera_switch_on(CameraSwitch s) { return __atomic_load_n(camera_switch_byte(s), __ATOMIC_RELAXED) == 1; }

inline void set_camera_switch(CameraSwitch s, uint8_t value) {
    __atomic_store_n(camera_switch_byte(s), value, __ATOMIC_RELAXED);
}
