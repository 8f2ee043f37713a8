#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {
namespace {

std::string Decoded(std::u16string_view text, Base64Input input, bool* ok = nullptr) {
    std::vector<uint8_t> out = {'o', 'l', 'd'};
    bool result = DecodeBase64(text, input, out);
    if (ok)
        *ok = result;
    return std::string(out.begin(), out.end());
}

TEST(Base64, EncodesWithPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EncodeBase64(c.in, strlen(c.in)), c.out);
        EXPECT_EQ(Decoded(std::u16string(c.out, c.out + strlen(c.out)), Base64Input::kLenient), c.in);
        EXPECT_EQ(Decoded(std::u16string(c.out, c.out + strlen(c.out)), Base64Input::kChecked), c.in);
    }
}

// The two readings agree on plain base64 and part on everything else.
TEST(Base64, LenientAndCheckedReadOddTextTheirOwnWay) {
    using namespace std::string_view_literals;
    struct Case {
        std::u16string_view in;
        std::string_view lenient;
        std::string_view checked;  // "old": refused, out untouched
    } cases[] = {
        {u"Zm9v\nYmFy ", "foobar", "foobar"},  // white space is skipped by both
        {u"Zm9v*YmFy", "foobar", "old"},       // anything else only by the lenient reading
        {u"Zm9v\u00e9", "foo", "old"},
        {u"Zm9vYg", "foob", "foo"},    // a short last group: its whole bytes, or nothing
        {u"Zm9vY", "foo", "foo"},      // one character carries no whole byte
        {u"Zg==Zg==", "ff", "ff"},     // padding inside the text ends a group for both
        {u"Z=g=", "f", "\x64\x08"sv},  // "=" only fills a place, or counts as zero bits
        {u"Zm=v", "fk", "f\x2F"sv},    // and drops the byte of the place it stands in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.in.begin(), c.in.end()));
        EXPECT_EQ(Decoded(c.in, Base64Input::kLenient), c.lenient);
        bool ok = false;
        EXPECT_EQ(Decoded(c.in, Base64Input::kChecked, &ok), c.checked);
        EXPECT_EQ(ok, c.checked != "old");
    }
}

}  // namespace
}  // namespace nimbo
