/*
 * Signs update data for tests with Ed25519 keys computed from fixed byte patterns, so signatures
 * are the same on each run. A file's signature is made over a prefix with its version and
 * attributes, followed by its bytes.
 */
#include "support/UpdateSigning.h"

#include <nettle/eddsa.h>

#include <cstdint>
#include <cstdio>

#include "update/UpdateSignature.h"

namespace nimbo::test {

namespace {

// The bytes count up from 1, or from 0xA0 for the other key, giving two unrelated pairs.
void PrivateKey(uint8_t* key, bool otherKey) {
    for (int i = 0; i < ED25519_KEY_SIZE; ++i)
        key[i] = static_cast<uint8_t>(otherKey ? 0xA0 + i : 1 + i);
}

std::string Hex(const uint8_t* bytes, size_t size) {
    std::string out;
    char digits[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

}  // namespace

std::string TestUpdatePublicKeyHex() {
    uint8_t priv[ED25519_KEY_SIZE];
    uint8_t pub[ED25519_KEY_SIZE];
    PrivateKey(priv, false);
    ed25519_sha512_public_key(pub, priv);
    return Hex(pub, sizeof pub);
}

std::string SignUpdateBytes(std::string_view bytes, bool otherKey) {
    uint8_t priv[ED25519_KEY_SIZE];
    uint8_t pub[ED25519_KEY_SIZE];
    PrivateKey(priv, otherKey);
    ed25519_sha512_public_key(pub, priv);
    uint8_t signature[ED25519_SIGNATURE_SIZE];
    ed25519_sha512_sign(pub, priv, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), signature);
    return Hex(signature, sizeof signature);
}

std::string SignUpdateFile(unsigned major, unsigned minor, std::string_view name, std::string_view zip,
                           std::string_view bytes, bool otherKey) {
    // The prefix comes from the program's own function, so the same bytes signed under another
    // version, name or zip value give a signature that does not match.
    std::string message = UpdateSignedPrefix(major, minor, name, zip);
    message += bytes;
    return SignUpdateBytes(message, otherKey);
}

}  // namespace nimbo::test
