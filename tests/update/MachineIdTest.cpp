/*
 * Checks how the eight-byte machine id is built from machine properties and written as text. Most
 * tests use made-up properties, so their results do not depend on the host; the last one reads the
 * real machine.
 */
#include "update/MachineId.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

MachineProperties SampleProperties() {
    MachineProperties properties;
    properties.osVersion = "debian 12";
    properties.machineId = "0123456789abcdef0123456789abcdef";
    properties.hostName = "desk";
    properties.networkAddresses = {"02:42:ac:11:00:02"};
    properties.diskIds = {"ata-DISK_1", "nvme-eui.0001"};
    return properties;
}

TEST(MachineIdTest, LayoutPurposeAndCheckByte) {
    for (uint8_t purpose : {kMachineIdPurposeUpdate, kMachineIdPurposeReport}) {
        SCOPED_TRACE(purpose);
        MachineIdBytes id = MachineIdFromProperties(SampleProperties(), purpose);
        EXPECT_EQ(id[0], 16);
        EXPECT_EQ(id[6], purpose);
        uint8_t check = 0;
        // Each byte is inverted before the XOR. Seven is odd, so the result equals the inverted
        // XOR of the seven bytes.
        for (int i = 0; i < 7; ++i)
            check ^= static_cast<uint8_t>(~id[i]);
        EXPECT_EQ(id[7], check);
    }
}

TEST(MachineIdTest, EachPropertyMovesItsOwnByte) {
    MachineIdBytes base = MachineIdFromProperties(SampleProperties(), kMachineIdPurposeUpdate);
    struct Case {
        int byte;
        void (*change)(MachineProperties&);
    };
    const Case cases[] = {
        {1, [](MachineProperties& p) { p.osVersion = "debian 13"; }},
        {2, [](MachineProperties& p) { p.machineId = "fedcba9876543210fedcba9876543210"; }},
        {3, [](MachineProperties& p) { p.hostName = "laptop"; }},
        {4, [](MachineProperties& p) { p.networkAddresses = {"02:42:ac:11:00:03"}; }},
        {5, [](MachineProperties& p) { p.diskIds.push_back("usb-STICK"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        MachineProperties changed = SampleProperties();
        c.change(changed);
        MachineIdBytes id = MachineIdFromProperties(changed, kMachineIdPurposeUpdate);
        // Bytes 1 to 5 are the property digests. Byte 7 is left out because the check byte moves
        // along with any digest.
        for (int i = 1; i <= 5; ++i) {
            if (i != c.byte) {
                EXPECT_EQ(id[i], base[i]) << "byte " << i;
            }
        }
        // A one-byte digest can collide; these samples were checked not to.
        EXPECT_NE(id[c.byte], base[c.byte]);
    }
}

TEST(MachineIdTest, TextIsFourLittleEndianWords) {
    MachineIdBytes id = {0x10, 0xAB, 0x01, 0x02, 0xFF, 0x00, 0x04, 0x7E};
    // The second byte of each pair is printed first: 0x10, 0xAB becomes AB10 and 0xFF, 0x00
    // becomes 00FF.
    EXPECT_EQ(MachineIdText(id), u"AB10-0201-00FF-7E04");
}

TEST(MachineIdTest, ThisMachineIsStable) {
    MachineIdBytes first = MachineId(kMachineIdPurposeUpdate);
    EXPECT_EQ(first, MachineId(kMachineIdPurposeUpdate));
    std::string text = MachineIdText(first).Utf8();
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}")))
        << text;
    // Needs a host that has a machine id; the stability checks above would also pass without one.
    EXPECT_FALSE(ReadMachineProperties().machineId.empty());
}

}  // namespace
}  // namespace nimbo
