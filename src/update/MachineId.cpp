/*
 * Condenses properties of the system into an eight-byte machine id and prints it as four hex
 * groups. ReadMachineProperties gathers the texts, MachineIdFromProperties reduces each to one
 * digest byte and adds purpose and check byte, and MachineIdText formats the result. Gathering is
 * separate from computing, so the same properties and purpose give the same id. Files that cannot
 * be read count as empty text and do not stop the computation.
 */
#include "update/MachineId.h"

#include <dirent.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace nimbo {

namespace {

// Reads at most 4096 bytes. Trailing line ends and spaces are cut, because they would otherwise
// change the digest of the value.
std::string ReadSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string OsReleaseField(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The "=" is part of the comparison, so "ID" matches neither "ID_LIKE=" nor "VERSION_ID=".
        // The first matching line wins.
        if (line.compare(0, name.size() + 1, name + "=") != 0)
            continue;
        std::string value = line.substr(name.size() + 1);
        // Quotes are removed only as a matching pair; the size test keeps a lone quote character
        // from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::vector<std::string> FolderNames(const char* folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder);
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    closedir(dir);
    // readdir promises no order, and the order would change the digest of the joined names.
    std::sort(names.begin(), names.end());
    return names;
}

// One byte of a property: its SHA-256 digest folded by exclusive-or.
uint8_t DigestByte(const std::string& text) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    uint8_t folded = 0;
    for (uint8_t byte : digest)
        folded ^= byte;
    return folded;
}

// The line end after each part keeps the boundaries in the digest: "ab", "c" and "a", "bc" give
// different texts.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += part;
        text += '\n';
    }
    return text;
}

}  // namespace

MachineProperties ReadMachineProperties() {
    MachineProperties properties;
    std::string release = ReadSmallFile("/etc/os-release");
    if (release.empty())
        release = ReadSmallFile("/usr/lib/os-release");
    properties.osVersion = OsReleaseField(release, "ID") + " " + OsReleaseField(release, "VERSION_ID");
    properties.machineId = ReadSmallFile("/etc/machine-id");
    if (properties.machineId.empty())
        properties.machineId = ReadSmallFile("/var/lib/dbus/machine-id");
    // One byte less than the buffer is offered, so the zeroed last byte terminates even a cut
    // name.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0)
        properties.hostName = host;
    for (const std::string& name : FolderNames("/sys/class/net")) {
        // The loopback interface exists on every machine and tells nothing about this one.
        if (name == "lo")
            continue;
        std::string address = ReadSmallFile(("/sys/class/net/" + name + "/address").c_str());
        // Virtual interfaces without hardware report all zeros.
        if (!address.empty() && address != "00:00:00:00:00:00")
            properties.networkAddresses.push_back(address);
    }
    // The names were sorted, but the addresses need their own order, so that a renamed interface
    // does not change the digest.
    std::sort(properties.networkAddresses.begin(), properties.networkAddresses.end());
    properties.diskIds = FolderNames("/dev/disk/by-id");
    return properties;
}

MachineIdBytes MachineIdFromProperties(const MachineProperties& properties, uint8_t purpose) {
    MachineIdBytes id{};
    id[0] = 16;
    id[1] = DigestByte(properties.osVersion);
    id[2] = DigestByte(properties.machineId);
    id[3] = DigestByte(properties.hostName);
    id[4] = DigestByte(Joined(properties.networkAddresses));
    id[5] = DigestByte(Joined(properties.diskIds));
    id[6] = purpose;
    uint8_t check = 0;
    // Inverting seven bytes, an odd number, makes the check the inverse of their plain
    // exclusive-or. All eight bytes of a valid id therefore combine to 0xFF.
    for (int i = 0; i < 7; ++i)
        check ^= static_cast<uint8_t>(~id[i]);
    id[7] = check;
    return id;
}

MachineIdBytes MachineId(uint8_t purpose) {
    return MachineIdFromProperties(ReadMachineProperties(), purpose);
}

WideString MachineIdText(const MachineIdBytes& id) {
    char text[32];
    // The second byte of each pair is the high one: 0x10 followed by 0xAB prints as "AB10". The 19
    // characters and the terminator fit the buffer.
    std::snprintf(text, sizeof text, "%04X-%04X-%04X-%04X", id[0] | id[1] << 8, id[2] | id[3] << 8,
                  id[4] | id[5] << 8, id[6] | id[7] << 8);
    WideString out;
    out.AssignUtf8(text);
    return out;
}

}  // namespace nimbo
