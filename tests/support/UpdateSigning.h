#pragma once

#include <string>
#include <string_view>

namespace nimbo::test {

// A fixed Ed25519 key pair for signing update files in tests.
// The public key as 64 hex digits.
std::string TestUpdatePublicKeyHex();
// The signature of bytes as 128 hex digits; with otherKey, by a key the checker does not trust.
std::string SignUpdateBytes(std::string_view bytes, bool otherKey = false);
// The signature the publisher gives a file offered as version major.minor under those name and
// zip attributes (empty for none).
std::string SignUpdateFile(unsigned major, unsigned minor, std::string_view name, std::string_view zip,
                           std::string_view bytes, bool otherKey = false);

}  // namespace nimbo::test
