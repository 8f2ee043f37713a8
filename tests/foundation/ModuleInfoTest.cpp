/*
 * Checks what a running program can learn about itself: its own path and folder, its version as
 * numbers and text, and its named version strings. The queries return 1 on success and 0 on
 * failure and hand results back through arguments. Several of these are filled with wrong values
 * first, so a query that leaves them untouched is caught. The expectations are tied to the test
 * binary's name and to version 1.68.
 */
#include "foundation/ModuleInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/BuildConfig.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

TEST(ModuleInfoTest, ProgramFileAndFolder) {
    WideString path;
    ASSERT_EQ(ModuleFileName(path), 1);
    EXPECT_EQ(path.GetAt(0), u'/');
    EXPECT_TRUE(path.View().ends_with(u"/ModuleInfoTest")) << path.Utf8();
    WideString folder;
    ASSERT_EQ(ModuleFolder(folder), 1);
    // The name ModuleInfoTest has 14 characters, so cutting 14 keeps the slash:
    // "/b/ModuleInfoTest" is 17 long and leaves "/b/".
    EXPECT_EQ(folder.View(), path.View().substr(0, path.Length() - 14));
    EXPECT_EQ(folder.View().back(), u'/');

    // The folder runs up to and including the last slash; with no slash, or for empty or null
    // input, the result is empty.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"/opt/nimbo/nimbo", u"/opt/nimbo/"},
        {u"/nimbo", u"/"},
        {u"dir/", u"dir/"},
        {u"nimbo", u""},
        {u"", u""},
        {nullptr, u""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input ? WideString(input).Utf8() : "null");
        WideString out(u"old");
        FolderOfPath(input, out);
        EXPECT_EQ(out.View(), expected);
    }
}

TEST(ModuleInfoTest, VersionQueries) {
    unsigned major = 99;
    unsigned minor = 99;
    WideString text;
    ASSERT_EQ(ModuleVersion(nullptr, &major, &minor, &text), 1);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 68u);
    EXPECT_EQ(text.View(), u"1.68");
    WideString own;
    ASSERT_EQ(ModuleFileName(own), 1);
    EXPECT_EQ(ModuleVersion(own.Text(), &major, nullptr), 1);
    // Other files carry no version information here.
    EXPECT_EQ(ModuleVersion(u"/bin/sh", &major, &minor, &text), 0);
    // A failed query resets its outputs, here from the 1, 68 and "1.68" of the calls above.
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(text.View(), u"0.0");

    // The major number sits above the low byte: 256 + 68 = 324.
    EXPECT_EQ(PackedVersion(), 1u * 256 + 68);
    EXPECT_EQ(VersionTitle(u"Nimbo RSS Reader").View(), u"Nimbo RSS Reader [1.68]");
    EXPECT_EQ(VersionTitle(nullptr).View(), u" [1.68]");
}

TEST(ModuleInfoTest, VersionStrings) {
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"CompanyName", "Quillfen"},
        {u"ProductName", "Nimbo RSS Reader"},
        {u"productname", "Nimbo RSS Reader"},
        {u"InternalName", "Nimbo"},
        {u"FileVersion", "1.68"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(WideString(name).Utf8());
        WideString out;
        ASSERT_EQ(VersionString(name, out), 1);
        EXPECT_EQ(out.View(), U16(expected));
    }
    WideString comments;
    ASSERT_EQ(VersionString(u"Comments", comments), 1);
    EXPECT_NE(comments.Find(U16("[" NIMBO_WEBSITE "]").c_str()), -1) << comments.Utf8();

    WideString out(u"old");
    // A failed lookup clears the output, so "old" must not survive.
    EXPECT_EQ(VersionString(u"SpecialBuild", out), 0);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(VersionString(nullptr, out), 0);
    EXPECT_EQ(VersionString(u"CompanyName", out, u"/bin/sh"), 0);
    EXPECT_TRUE(out.IsEmpty());
}

}  // namespace
}  // namespace nimbo
