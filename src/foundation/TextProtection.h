#pragma once

#include <string_view>

#include "foundation/BuildConfig.h"
#include "foundation/WideString.h"

namespace nimbo {

// The passphrase protected strings are keyed with: fixed when the program is built, the same
// for writing and reading, never taken from the user.
inline constexpr std::string_view kProtectPassphrase = NIMBO_PROTECT_PASSPHRASE;

// The RC4 key is the whole MD5 digest of the passphrase. The length is fixed so that a value
// written on one machine reads back on any other.
inline constexpr int kProtectKeyBits = 128;

// Encrypts the text with its terminating NUL (UTF-16LE) and gives the cipher bytes as standard
// base64 without line breaks. Returns 1, or 0 with out untouched. The empty text still gives a
// non-empty result: the encrypted terminator.
int ProtectText(const char16_t* text, std::string_view passphrase, WideString& out);
inline int ProtectText(const char16_t* text, WideString& out) {
    return ProtectText(text, kProtectPassphrase, out);
}

// The reverse: lenient base64 (characters outside the alphabet are skipped, "=" only fills a
// position, a short group gives fewer bytes), decrypted and read as UTF-16LE up to the first
// NUL or the end of the bytes. There is no integrity check: another passphrase gives garbage.
// Returns 1, or 0 with out untouched when the input is missing or decodes to less than one
// code unit (no protected value is that short).
int UnprotectText(const char16_t* base64, std::string_view passphrase, WideString& out);
inline int UnprotectText(const char16_t* base64, WideString& out) {
    return UnprotectText(base64, kProtectPassphrase, out);
}

}  // namespace nimbo
