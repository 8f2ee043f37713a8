/*
 * Turns UTF-16 text into RC4-encrypted base64 and back, keyed by the MD5 digest of a passphrase.
 * ProtectText lays the text out as little-endian bytes, encrypts them in place and encodes them;
 * UnprotectText runs the same steps backwards, sharing Rc4WithPassphrase. Both build their result
 * in a local and move it into out as the last step, which is what leaves out untouched on failure,
 * running out of memory included.
 */
#include "foundation/TextProtection.h"

#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/Base64.h"

namespace nimbo {
namespace {

static_assert(kProtectKeyBits == MD5_DIGEST_SIZE * 8, "the key is the whole digest");

// Plain text and key material should not linger in freed memory.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes() {
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
};

// RC4 is symmetric: the same call encrypts and decrypts in place.
void Rc4WithPassphrase(std::string_view passphrase, uint8_t* data, size_t size) {
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, passphrase.size(), reinterpret_cast<const uint8_t*>(passphrase.data()));
    md5_digest(&md5, sizeof digest, digest);

    arcfour_ctx rc4;
    arcfour_set_key(&rc4, sizeof digest, digest);
    if (size > 0)
        arcfour_crypt(&rc4, size, data, data);

    // The digest is the key itself, and both contexts hold state derived from the passphrase.
    // explicit_bzero is used because a plain memset of locals that are about to go away may be
    // optimized out.
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(&rc4, sizeof rc4);
    explicit_bzero(&md5, sizeof md5);
}

}  // namespace

int ProtectText(const char16_t* text, std::string_view passphrase, WideString& out) {
    if (!text)
        return 0;
    try {
        size_t length = static_cast<size_t>(TextLength(text));
        WipedBytes plain;
        plain.bytes.resize(2 * length + 2);
        for (size_t i = 0; i <= length; ++i) {  // the terminator too
            // Low byte first whatever the machine's own order: 'A' (0x0041) becomes 41 00 and
            // U+20AC becomes AC 20.
            plain.bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
            plain.bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
        }
        Rc4WithPassphrase(passphrase, plain.bytes.data(), plain.bytes.size());

        std::string encoded = EncodeBase64(plain.bytes.data(), plain.bytes.size());
        WideString result;
        if (!result.AssignBytes(encoded.data(), static_cast<int>(encoded.size())))
            return 0;
        out = std::move(result);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int UnprotectText(const char16_t* base64, std::string_view passphrase, WideString& out) {
    if (!base64)
        return 0;
    try {
        WipedBytes data;
        (void)DecodeBase64(base64, Base64Input::kLenient, data.bytes);
        if (data.bytes.size() < 2)
            return 0;
        Rc4WithPassphrase(passphrase, data.bytes.data(), data.bytes.size());

        // Whole code units only; an odd last byte has no partner and is dropped.
        size_t units = data.bytes.size() / 2;
        // Reserving the full count up front keeps push_back from reallocating, which would leave
        // decrypted copies in freed memory that the wipe below does not reach.
        std::vector<char16_t> text;
        text.reserve(units);
        for (size_t i = 0; i < units; ++i) {
            char16_t unit = static_cast<char16_t>(data.bytes[2 * i] | (data.bytes[2 * i + 1] << 8));
            if (unit == 0)
                break;
            text.push_back(unit);
        }
        WideString result;
        int ok = result.Assign(text.empty() ? u"" : text.data(), static_cast<int>(text.size()));
        if (!text.empty())
            explicit_bzero(text.data(), text.size() * sizeof(char16_t));
        if (!ok)
            return 0;
        out = std::move(result);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // namespace nimbo
