#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbo {

// Downloaded update files are accepted only with a valid Ed25519 signature of the
// publisher. A signature travels in the update answer as 128 hexadecimal digits (the 64
// signature bytes, either case); the publisher's public key is 64 hexadecimal digits (32
// bytes) from the build configuration.
//
// What is signed for one file is UpdateSignedPrefix (a fixed label, the offered version as
// "major.minor", and the name and zip attributes of the file's url element, empty when
// absent, each followed by a zero byte) and then the whole file, byte for byte. So a signed
// file cannot be offered again under another version (an old release as a new one) or in the
// place of another file of the answer.
using UpdatePublicKey = std::array<uint8_t, 32>;

// Exactly 2 * size hexadecimal digits into size bytes; 0 for anything else.
int ParseHexBytes(std::string_view hex, uint8_t* out, size_t size);
// 1 with key filled when hex is a well-formed key.
int ParseUpdatePublicKey(std::string_view hex, UpdatePublicKey& key);
// 1 when the bytes carry a valid signature of the key's owner.
int VerifyUpdateSignature(const UpdatePublicKey& key, const void* data, size_t size,
                          std::string_view signatureHex);
std::string UpdateSignedPrefix(unsigned major, unsigned minor, std::string_view name, std::string_view zip);
// 1 when prefix followed by the file's bytes carries a valid signature; a file that cannot be
// read fails.
int VerifyUpdateFile(const UpdatePublicKey& key, const char16_t* path, std::string_view prefix,
                     std::string_view signatureHex);

}  // namespace nimbo
