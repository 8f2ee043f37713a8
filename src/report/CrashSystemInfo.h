#pragma once

#include <cstdint>

namespace nimbo {

// System facts gathered once at installation.
struct CrashSystemInfo {
    uint16_t processorLevel = 0;     // family
    uint16_t processorRevision = 0;  // model << 8 | stepping
    uint8_t processorCount = 0;
    uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    char vendorId[13] = {};
    uint32_t cpuidVersion = 0, cpuidFeatures = 0;
    char csdVersion[256] = {};  // "Linux RELEASE VERSION MACHINE"
};

}  // namespace nimbo
