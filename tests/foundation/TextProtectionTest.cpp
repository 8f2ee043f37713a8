#include "foundation/TextProtection.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// A passphrase of the tests' own, so the vectors do not depend on the build configuration.
constexpr std::string_view kTestPassphrase = "Tr0ub4";

// Computed independently with python3: hashlib.md5(b"Tr0ub4") (e9b0064593ec021c7f15d9df84b5a53a)
// as the RC4 key, a plain RC4 written out in Python, the text's UTF-16LE with its terminator,
// then base64.b64encode.
struct Vector {
    const char* text;
    const char* base64;
};
constexpr Vector kVectors[] = {
    {"", "Qq0="},
    {"user@example.org", "N60FZJVtr4ktdy2W7vY7uoCqWnPdquMQl663ME+KmcW4yw=="},
    {"p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91", "Mq2SZINtrolNd+S2tvZnYvx3KnM="},  // "päss € 🔑"
};

TEST(TextProtectionTest, MatchesIndependentlyComputedVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.text);
        std::u16string text = U16(v.text);
        WideString protectedText;
        ASSERT_EQ(ProtectText(text.c_str(), kTestPassphrase, protectedText), 1);
        EXPECT_EQ(protectedText.Utf8(), v.base64);

        std::u16string base64 = U16(v.base64);
        WideString plain(u"previous");
        ASSERT_EQ(UnprotectText(base64.c_str(), kTestPassphrase, plain), 1);
        EXPECT_EQ(plain.View(), text);
    }
}

TEST(TextProtectionTest, RoundTripsWithTheBuildPassphrase) {
    std::u16string longText(5000, u'x');
    longText[4999] = u'\xD83D';  // a lone surrogate survives as a code unit
    const std::u16string texts[] = {u"", u"a", u"WebDAV user",
                                    U16("\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"), longText};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(text.size());
        WideString protectedText;
        ASSERT_EQ(ProtectText(text.c_str(), protectedText), 1);
        EXPECT_FALSE(protectedText.IsEmpty());  // even the empty text: its encrypted terminator
        EXPECT_EQ(protectedText.Length() % 4, 0);
        EXPECT_EQ(protectedText.FindFirstOf(u"\r\n "), -1);
        WideString plain;
        ASSERT_EQ(UnprotectText(protectedText.Text(), plain), 1);
        EXPECT_EQ(plain.View(), text);
    }
}

TEST(TextProtectionTest, DecodingIsLenient) {
    const char* cases[] = {
        // line breaks and other characters outside the alphabet are skipped
        "N60FZJVt\r\nr4ktdy2W\r\n7vY7uoCq\nWnPdquMQ\nl663ME+K\nmcW4yw==\r\n",
        " N60FZJVtr4ktdy2W7vY7uoCq*WnPdquMQl663ME+K\tmcW4yw== ",
        // a final short group gives fewer bytes, padding or not
        "N60FZJVtr4ktdy2W7vY7uoCqWnPdquMQl663ME+KmcW4yw",
        "N60FZJVtr4ktdy2W7vY7uoCqWnPdquMQl663ME+KmcW4yw=",
        // "=" fills a position: padded groups inside the text end their group there
        "Nw==rQU=ZJVtr4ktdy2W7vY7uoCqWnPdquMQl663ME+KmcW4yw==",
        "Nw==\nrQU=\nZJVtr4ktdy2W7vY7uoCqWnPdquMQl663ME+KmcW4yw==",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        std::u16string base64 = U16(c);
        WideString plain;
        ASSERT_EQ(UnprotectText(base64.c_str(), kTestPassphrase, plain), 1);
        EXPECT_EQ(plain, u"user@example.org");
    }
}

TEST(TextProtectionTest, StopsAtTheFirstNulOrTheEndOfTheBytes) {
    struct Case {
        const char* base64;
        const char16_t* expected;
    } cases[] = {
        {"A600ZLE=", u"AB"},          // "AB" plus one odd byte, no terminator
        {"A600ZPBtnokpd0iW", u"AB"},  // "AB\0CD\0"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base64);
        std::u16string base64 = U16(c.base64);
        WideString plain;
        ASSERT_EQ(UnprotectText(base64.c_str(), kTestPassphrase, plain), 1);
        EXPECT_EQ(plain, c.expected);
    }
}

TEST(TextProtectionTest, WrongPassphraseGivesGarbageNotFailure) {
    std::u16string base64 = U16(kVectors[1].base64);
    WideString plain;
    ASSERT_EQ(UnprotectText(base64.c_str(), "other!", plain), 1);
    EXPECT_NE(plain.View(), U16(kVectors[1].text));
}

TEST(TextProtectionTest, RandomInputNeverReadsOutOfBounds) {
    // Run under AddressSanitizer: any length, any characters, any passphrase.
    std::mt19937 random(12345);
    const char16_t alphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n*\xE9";
    for (int round = 0; round < 2000; ++round) {
        std::u16string input(random() % 40, u'A');
        for (char16_t& c : input)
            c = alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
        std::string passphrase(random() % 8, 'p');
        for (char& c : passphrase)
            c = static_cast<char>(random());
        WideString plain(u"kept");
        if (UnprotectText(input.c_str(), passphrase, plain) == 1) {
            // Base64 gives at most three bytes for four characters, two bytes a unit.
            EXPECT_LE(static_cast<size_t>(plain.Length()), input.size() * 3 / 8 + 1);
        } else {
            EXPECT_EQ(plain, u"kept");
        }
        // Any text comes back from its protected form under any passphrase.
        std::u16string text(random() % 30, u'a');
        for (char16_t& c : text)
            c = static_cast<char16_t>(1 + random() % 0xD7FF);
        WideString protectedText;
        ASSERT_EQ(ProtectText(text.c_str(), passphrase, protectedText), 1);
        WideString back;
        ASSERT_EQ(UnprotectText(protectedText.Text(), passphrase, back), 1);
        EXPECT_EQ(back.View(), text);
    }
}

TEST(TextProtectionTest, FailuresLeaveTheOutputAlone) {
    const char16_t* inputs[] = {nullptr, u"", u"!!!\r\n", u"QQ", u"Q===", u"===="};
    for (const char16_t* input : inputs) {
        SCOPED_TRACE(input ? std::string(WideString(input).Utf8()) : "null");
        WideString out(u"kept");
        EXPECT_EQ(UnprotectText(input, kTestPassphrase, out), 0);
        EXPECT_EQ(out, u"kept");
    }
    WideString out(u"kept");
    EXPECT_EQ(ProtectText(nullptr, out), 0);
    EXPECT_EQ(out, u"kept");
}

}  // namespace
}  // namespace nimbo
