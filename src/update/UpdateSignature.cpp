/*
 * Decides whether an update file carries the publisher's Ed25519 signature. VerifyUpdateFile joins
 * the caller's prefix and the file's bytes in one buffer for VerifyUpdateSignature, which decodes
 * the hex signature and has nettle check it. A step that fails returns 0, just like a wrong
 * signature.
 */
#include "update/UpdateSignature.h"

#include <nettle/eddsa.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Ascii.h"
#include "foundation/FileHandle.h"

namespace nimbo {

int ParseHexBytes(std::string_view hex, uint8_t* out, size_t size) {
    if (hex.size() != 2 * size)
        return 0;
    for (size_t i = 0; i < size; ++i) {
        int high = HexDigitValue(hex[2 * i]);
        int low = HexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return 0;
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163. Bytes written before a
        // bad digit stay in out, so callers must ignore it on 0.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 1;
}

int ParseUpdatePublicKey(std::string_view hex, UpdatePublicKey& key) {
    return ParseHexBytes(hex, key.data(), key.size());
}

int VerifyUpdateSignature(const UpdatePublicKey& key, const void* data, size_t size,
                          std::string_view signatureHex) {
    uint8_t signature[ED25519_SIGNATURE_SIZE];
    if (!ParseHexBytes(signatureHex, signature, sizeof signature))
        return 0;
    return ed25519_sha512_verify(key.data(), size, static_cast<const uint8_t*>(data), signature) ? 1 : 0;
}

std::string UpdateSignedPrefix(unsigned major, unsigned minor, std::string_view name, std::string_view zip) {
    std::string prefix("Nimbo RSS Reader update");
    prefix += '\0';
    prefix += std::to_string(major) + "." + std::to_string(minor);
    prefix += '\0';
    prefix += name;
    // The zero keeps name "ab" with zip "c" distinct from "a" with "bc".
    prefix += '\0';
    prefix += zip;
    prefix += '\0';
    return prefix;
}

int VerifyUpdateFile(const UpdatePublicKey& key, const char16_t* path, std::string_view prefix,
                     std::string_view signatureHex) {
    FileHandle file;
    if (!file.Open(path, kOpenRead))
        return 0;
    int64_t size = file.Size();
    // Rejects a size whose sum with the prefix would wrap size_t and make the buffer too small.
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - prefix.size())
        return 0;
    std::vector<uint8_t> message(prefix.begin(), prefix.end());
    message.resize(prefix.size() + static_cast<size_t>(size));
    if (size > 0 && !file.Read(message.data() + prefix.size(), static_cast<size_t>(size)))
        return 0;
    return VerifyUpdateSignature(key, message.data(), message.size(), signatureHex);
}

}  // namespace nimbo
