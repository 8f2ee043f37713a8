#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace nimbo {

// Purpose codes of byte 6.
constexpr uint8_t kMachineIdPurposeReport = 2;
constexpr uint8_t kMachineIdPurposeUpdate = 4;

// Eight bytes that describe this machine without naming anything on it: byte 0 is 16,
// bytes 1 to 5 are digests of stable properties of the system, byte 6 is the purpose and
// byte 7 the check byte (the exclusive-or of the inverted bytes 0 to 6).
using MachineIdBytes = std::array<uint8_t, 8>;

// The properties the digests are taken of; each empty when the system does not tell.
struct MachineProperties {
    std::string osVersion;  // ID and VERSION_ID of os-release
    std::string machineId;  // /etc/machine-id
    std::string hostName;
    std::vector<std::string> networkAddresses;  // hardware addresses of the network interfaces
    std::vector<std::string> diskIds;           // names under /dev/disk/by-id
};

// Read from this system; lists sorted, so the order the system reports them in does not count.
MachineProperties ReadMachineProperties();
MachineIdBytes MachineIdFromProperties(const MachineProperties& properties, uint8_t purpose);
// This machine's id for the purpose (the properties are read on every call).
MachineIdBytes MachineId(uint8_t purpose);
// The eight bytes as four 16-bit little-endian numbers: "%04X-%04X-%04X-%04X".
WideString MachineIdText(const MachineIdBytes& id);

}  // namespace nimbo
