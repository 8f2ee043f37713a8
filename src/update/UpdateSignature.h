#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nimbo {

// Downloaded update files are accepted only with a valid Ed25519 signature of the
// publisher. A signature covers the whole file, byte for byte, and travels in the update
// answer as 128 hexadecimal digits (the 64 signature bytes, either case); the publisher's
// public key is 64 hexadecimal digits (32 bytes) from the build configuration.
using UpdatePublicKey = std::array<uint8_t, 32>;

// Exactly 2 * size hexadecimal digits into size bytes; 0 for anything else.
int ParseHexBytes(std::string_view hex, uint8_t* out, size_t size);
// 1 with key filled when hex is a well-formed key.
int ParseUpdatePublicKey(std::string_view hex, UpdatePublicKey& key);
// 1 when the bytes carry a valid signature of the key's owner.
int VerifyUpdateSignature(const UpdatePublicKey& key, const void* data, size_t size,
                          std::string_view signatureHex);
// The same for a whole file; a file that cannot be read fails.
int VerifyUpdateFile(const UpdatePublicKey& key, const char16_t* path, std::string_view signatureHex);

}  // namespace nimbo
