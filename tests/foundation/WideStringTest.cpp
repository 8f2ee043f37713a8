/*
 * Pins the exact contract of the UTF-16 string WideString and of the free functions for escaping,
 * Base64 and paths, down to capacities and return codes. The tests share no string objects: each
 * builds its own, runs a few operations in order, and compares the text through Str or the UTF-8
 * bytes through Utf8. Test::U16 supplies UTF-16 expectations from UTF-8 literals. Capacities count
 * UTF-16 units including the terminator, so the growth numbers here change whenever a growth rule
 * does. The conversion tests also depend on the process locale, which one of them switches and
 * puts back.
 */
#include "foundation/WideString.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// Copies the units out, so the result outlives the WideString. The formatting lambdas below rely
// on this: they return Str of a local string that is destroyed on return.
std::u16string Str(const WideString& s) {
    return std::u16string(s.View());
}

// --- Growth ---

TEST(WideStringGrowth, NewStringIsEmptyWithDefaultCapacity) {
    WideString s;
    EXPECT_EQ(s.Length(), 0);
    // The terminator is part of the capacity, so a default string holds 259 units of text before
    // it has to grow.
    EXPECT_EQ(s.Capacity(), 260);
    EXPECT_EQ(s.Text()[0], 0);
    EXPECT_EQ(WideString(40).Capacity(), 40);
}

// 300 units plus the terminator give 301. Assign adds no slack, unlike Append and AppendChar,
// which add 20 units.
TEST(WideStringGrowth, AssignGrowsToExactlyCountPlusOne) {
    WideString s;
    std::u16string big(300, u'x');
    ASSERT_EQ(s.Assign(big.c_str()), 1);
    EXPECT_EQ(s.Capacity(), 301);
    EXPECT_EQ(s.Length(), 300);
    // A shorter text keeps the buffer.
    s.Assign(u"abc");
    EXPECT_EQ(s.Capacity(), 301);
    // With a count the source need not be terminated.
    const char16_t raw[] = {u'a', u'b', u'c', u'd'};
    // The array has no zero unit, so the count of 2 is what ends the read; c and d must not
    // appear.
    s.Assign(raw, 2);
    EXPECT_EQ(Str(s), u"ab");
    // Assign takes both text and WideString pointers, so a bare nullptr would be ambiguous and the
    // cast picks the overload. Missing text counts as empty text.
    s.Assign(static_cast<const char16_t*>(nullptr));
    EXPECT_TRUE(s.IsEmpty());
}

TEST(WideStringGrowth, AssignMissingWideStringResetsToDefault) {
    WideString s(std::u16string(500, u'x').c_str());
    ASSERT_GT(s.Capacity(), 260);
    // A missing WideString is no error: the call returns 1, but the 500-unit text goes and the
    // enlarged buffer shrinks back to 260.
    EXPECT_EQ(s.Assign(static_cast<const WideString*>(nullptr)), 1);
    EXPECT_EQ(s.Capacity(), 260);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(WideStringGrowth, AssignFromOwnBufferIsSafe) {
    WideString s(u"hello world");
    // The source starts at unit 6 of the very buffer being assigned to, so the old buffer must not
    // be released or overwritten before "world" has been read.
    s.Assign(s.Text() + 6);
    EXPECT_EQ(Str(s), u"world");
    // The first unit appended lands on the terminator of the source. A copy loop that ran until it
    // met a zero would therefore chase its own output, so the length has to be fixed before
    // copying.
    s.Append(s.Text());  // grows while reading its own text
    EXPECT_EQ(Str(s), u"worldworld");
}

// 255 units and the terminator still fit in 260. Appending 10 more needs 255 + 10 + 1 = 266, and
// the slack of 20 makes 286.
TEST(WideStringGrowth, AppendAddsTwentyBeyondTheNeededSize) {
    WideString s;
    s.Assign(std::u16string(255, u'a').c_str());
    ASSERT_EQ(s.Capacity(), 260);
    ASSERT_EQ(s.Append(u"0123456789"), 1);
    EXPECT_EQ(s.Capacity(), 286);
    EXPECT_EQ(s.Length(), 265);
    // Appending missing text succeeds and changes nothing, so callers can pass an optional piece
    // without checking it first.
    EXPECT_EQ(s.Append(static_cast<const char16_t*>(nullptr)), 1);
    EXPECT_EQ(s.Length(), 265);
}

// "ab" and its terminator fill the capacity of 3 exactly, so the next unit forces growth: old
// length 2, plus 2 for the new unit and the terminator, plus 20 of slack, gives 24.
TEST(WideStringGrowth, AppendCharGrowsByLengthPlusTwentyTwo) {
    WideString s(3);
    s.Assign(u"ab");
    ASSERT_EQ(s.Capacity(), 3);
    s.AppendChar(u'c');
    EXPECT_EQ(s.Capacity(), 2 + 2 + 20);
    EXPECT_EQ(Str(s), u"abc");
}

TEST(WideStringGrowth, AppendWithSeparator) {
    WideString s;
    // An empty or null piece adds neither itself nor a separator, and the separator is put in only
    // when text already stands before the piece. That is why the result neither starts nor ends
    // with ", ".
    s.AppendWithSeparator(u"", u", ");
    EXPECT_TRUE(s.IsEmpty());
    s.AppendWithSeparator(u"a", u", ");
    s.AppendWithSeparator(u"b", u", ");
    s.AppendWithSeparator(nullptr, u", ");
    EXPECT_EQ(Str(s), u"a, b");
}

TEST(WideStringGrowth, InsertGrowsExactly) {
    WideString s(4);
    s.Assign(u"ad");
    // Four units plus the terminator need 5, one more than the buffer has, and Insert grows to
    // just that.
    ASSERT_NE(s.Insert(1, u"bc"), nullptr);
    EXPECT_EQ(Str(s), u"abcd");
    EXPECT_EQ(s.Capacity(), 5);
    // Positions outside the text are clamped: 99 means the end and -5 means the start.
    s.Insert(99, u"!");
    s.Insert(-5, u"<");
    EXPECT_EQ(Str(s), u"<abcd!");
    // The source "abcd!" lies in the part that moves right to open the gap, so it must be saved or
    // tracked before the move. The text had 6 units and gains 5, hence 11.
    s.Insert(1, s.Text() + 1);  // from its own buffer, without growth
    EXPECT_EQ(s.Length(), 11);
}

TEST(WideStringGrowth, ReserveKeepsOrCutsTheText) {
    WideString s(u"abcdef");
    ASSERT_EQ(s.Reserve(1000), 1);
    EXPECT_EQ(s.Capacity(), 1000);
    EXPECT_EQ(Str(s), u"abcdef");
    // Reserve sets the capacity to the number asked for, even downwards. Four units leave room for
    // three of text and the terminator, so "abcdef" is cut to "abc".
    ASSERT_EQ(s.Reserve(4), 1);
    EXPECT_EQ(Str(s), u"abc");
    // Zero is raised to 1, because the terminator still needs a place.
    s.Reserve(0);
    EXPECT_EQ(s.Capacity(), 1);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(WideStringGrowth, SetLengthAcceptsUpToCapacityMinusTwo) {
    WideString s(10);
    // Fills the buffer directly with 9 units and no terminator. The length does not follow such
    // writes; it stays 0 until a SetLength call succeeds.
    std::memcpy(s.Buffer(), u"abcdefghi", 9 * sizeof(char16_t));
    // With capacity 10 the limit is 8, although 9 units and a terminator would fit. A refused call
    // returns 0 and leaves the length as it was.
    EXPECT_EQ(s.SetLength(9), 0);
    EXPECT_EQ(s.SetLength(-1), 0);
    EXPECT_EQ(s.Length(), 0);
    EXPECT_EQ(s.SetLength(8), 1);
    EXPECT_EQ(Str(s), u"abcdefgh");
    // Unit 8 held the i from the memcpy, so finding zero here shows that SetLength itself writes
    // the terminator.
    EXPECT_EQ(s.Text()[8], 0);
}

TEST(WideStringGrowth, CopiesAreDeepAndMovesLeaveAUsableString) {
    WideString a(u"text");
    WideString b(a);
    // Appending to the copy must leave the source at "text", which fails if the two share a
    // buffer.
    b.Append(u"!");
    EXPECT_EQ(Str(a), u"text");
    WideString c(std::move(b));
    EXPECT_EQ(Str(c), u"text!");
    EXPECT_TRUE(b.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from strings stay usable
    b.Append(u"again");
    EXPECT_EQ(Str(b), u"again");
    a = c;
    EXPECT_EQ(a, c);
}

// --- Format ---

TEST(WideStringFormat, GrowsInStepsOf260) {
    WideString s;
    std::u16string big(300, u'z');
    // 300 units do not fit in 260, so one step of 260 is added. The result is 520 and not 301:
    // Format grows by fixed steps, not to the needed size.
    ASSERT_EQ(s.Format(u"%s", big.c_str()), 1);
    EXPECT_EQ(s.Capacity(), 520);
    EXPECT_EQ(Str(s), big);
    // A result of exactly capacity - 1 units fits.
    WideString t;
    t.Format(u"%s", std::u16string(259, u'q').c_str());
    EXPECT_EQ(t.Capacity(), 260);
}

TEST(WideStringFormat, GradedStepsDecideTheCapacity) {
    // From 260: +260 until above 10,240, then +10,240, and so on.
    WideString s;
    // A width taken from the argument pads an empty text with 10,500 spaces, which makes a long
    // result without a long source. It needs 10,501 units. Steps of 260 first pass 10,240 at 40 *
    // 260 = 10,400, which is still too small, so the next step adds 10,240 and ends at 20,640.
    ASSERT_EQ(s.Format(u"%*s", 10500, u""), 1);
    EXPECT_EQ(s.Length(), 10500);
    EXPECT_EQ(s.Capacity(), 10400 + 10240);
}

TEST(WideStringFormat, GivesUpAtThreeMegaUnits) {
    WideString s(u"old");
    // From 260 the steps first pass 3,145,728 at 3,276,960 units; a result that does not fit
    // there is given up.
    EXPECT_EQ(s.Format(u"%*s", 3276960, u""), 0);
    // Giving up also discards the previous text and returns to the default buffer: "old" is gone,
    // and a caller that needs it after a failure must keep a copy.
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Capacity(), 260);
    // One unit less than the refused result: 3,276,959 plus the terminator fills the last step
    // exactly.
    EXPECT_EQ(s.Format(u"%*s", 3276959, u"x"), 1);
    EXPECT_EQ(s.Length(), 3276959);
    EXPECT_EQ(s.Capacity(), 3276960);
    // A wild width fails the same way instead of exhausting memory.
    EXPECT_EQ(s.Format(u"%*d", INT_MAX, 1), 0);
    EXPECT_EQ(s.Capacity(), 260);
}

TEST(WideStringFormat, Conversions) {
    // The null arguments need typed variables. Passed directly through the generic lambda, nullptr
    // would be deduced as std::nullptr_t instead of a text pointer.
    const char16_t* nullText = nullptr;
    const char* nullBytes = nullptr;
    auto fmt = [](const char16_t* f, auto... args) {
        WideString s;
        s.Format(f, args...);
        return Str(s);
    };
    EXPECT_EQ(fmt(u"%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), u"42|   42|42   |-0042|+7");
    EXPECT_EQ(fmt(u"%u %x %X %#x %o", 4000000000u, 255u, 255u, 255u, 8u), u"4000000000 ff FF 0xff 10");
    EXPECT_EQ(fmt(u"%I64u %I64X %lld %llu", 18446744073709551615ull, 0xABCDEF0123ull, -5ll, 5ull),
              u"18446744073709551615 ABCDEF0123 -5 5");
    // The short length modifiers narrow the value first: 70000 - 65536 = 4464 for %hd, and 257 -
    // 256 = 1 for %hhu.
    EXPECT_EQ(fmt(u"%I32d %zu %hd %hhu", -1, static_cast<size_t>(12), 70000, 257), u"-1 12 4464 1");
    // Unlike in C's printf, plain %s takes UTF-16 text here, and %ls means the same. A precision
    // cuts the text (%.2s of "cut" gives "cu"), and a width pads it on the left, or on the right
    // with a minus.
    EXPECT_EQ(fmt(u"%s|%ls|%.2s|%6s|%-4s|", u"wide", u"ls", u"cut", u"r", u"l"), u"wide|ls|cu|     r|l   |");
    // Both %hs and %S take 8-bit text, which is decoded as UTF-8: the bytes C3 A9 become the
    // single unit U+00E9.
    EXPECT_EQ(fmt(u"%hs|%S|%.3hs", "8bit \xC3\xA9", "S", "abcdef"), u"8bit \u00e9|S|abc");
    EXPECT_EQ(fmt(u"%c%hc%c", static_cast<int>(u'\u20AC'), 'x', static_cast<int>(u'y')), u"\u20ACxy");
    // Null text of either width prints as "(null)" instead of being read.
    EXPECT_EQ(fmt(u"%s %hs", nullText, nullBytes), u"(null) (null)");
    EXPECT_EQ(fmt(u"%.2f %e %g %%", 3.14159, 1000.0, 0.5), u"3.14 1.000000e+03 0.5 %");
    // A star takes its number from the arguments ahead of the value it applies to, so 4, 1 prints
    // 1 in a width of 4, and 1, u"xyz" prints one unit of the text.
    EXPECT_EQ(fmt(u"%*d|%-*d|%.*s", 4, 1, 3, 2, 1, u"xyz"), u"   1|2  |x");
    EXPECT_EQ(fmt(u"%s", U16("\xF0\x9F\x98\x80").c_str()), U16("\xF0\x9F\x98\x80"));
}

// Numbers read exactly as the C library's printf writes them: every format of a row is tried
// with every value of its row and compared with snprintf of the same format.
template <typename T>
void ExpectLikePrintf(std::initializer_list<const char*> formats, std::initializer_list<T> values) {
    for (const char* format : formats) {
        for (T value : values) {
            // The longest case is 1e300 under %f: 301 digits, the point and 6 decimals, plus a
            // possible sign. A row with larger values or precisions needs a bigger buffer, or
            // snprintf cuts the expected text.
            char expected[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(expected, sizeof expected, format, value);
#pragma GCC diagnostic pop
            WideString s;
            // The widened format is a temporary that lives until the end of this statement, which
            // is long enough for the call.
            s.Format(U16(format).c_str(), value);
            SCOPED_TRACE(testing::Message() << format << " of " << value);
            EXPECT_EQ(s.Utf8(), expected);
        }
    }
}

TEST(WideStringFormat, NumbersMatchTheCLibrary) {
    // The values cover zero, which prints no digits at precision 0, and INT_MIN, whose magnitude
    // does not fit in an int. The formats include the zero flag together with a precision, where C
    // ignores the flag.
    ExpectLikePrintf<int>({"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+05d", "%-+6d|", "%.3d",
                           "%.0d", "%8.3d", "%08.3d", "%-08d|", "% 05d", "%hd", "%hhd"},
                          {0, 1, -1, 42, -42, 70000, INT_MAX, INT_MIN});
    // Zero is the delicate value here: %#x adds no 0x prefix to it, while %#.0o must still print
    // one 0. The + and space flags have no effect on unsigned conversions.
    ExpectLikePrintf<unsigned>({"%u", "%x", "%X", "%o", "%#x", "%#X", "%#o", "%#.0o", "%.0x", "%04X", "%02u",
                                "%#08x", "%-#8x|", "%+u", "% u", "%.5o", "%hu", "%hhu", "%hhx"},
                               {0u, 1u, 8u, 255u, 257u, 4000000000u, UINT_MAX});
    ExpectLikePrintf<long long>({"%lld", "%20lld", "%-+20lld|", "%.25lld"},
                                {0ll, -5ll, LLONG_MIN, LLONG_MAX});
    ExpectLikePrintf<unsigned long long>({"%llu", "%llx", "%#llX", "%llo"}, {0ull, 5ull, ULLONG_MAX});
    ExpectLikePrintf<long>({"%ld", "%lu", "%lx"}, {0l, -3l, LONG_MAX});
    ExpectLikePrintf<size_t>({"%zu", "%zx"}, {0u, 12u, SIZE_MAX});
    // The values aim at rounding and range edges: 0.5 and 2.5 are exact ties under %.0f, 5e-324 is
    // the smallest subnormal double, and the signed zeros, infinities and NaNs show how signs and
    // the zero flag are handled.
    ExpectLikePrintf<double>(
        {"%f",        "%.2f", "%.0f", "%#.0f", "%10.3f", "%-10.1f|", "%+f",  "% f",     "%010.2f",
         "%-010.2f|", "%F",   "%e",   "%.0e",  "%#.0e",  "%.3e",     "%E",   "%+12.4e", "%012e",
         "%g",        "%.3g", "%.0g", "%#g",   "%#.3g",  "%G",       "%10g", "%-10g|",  "%+g",
         "%a",        "%.2a", "%A",   "%.0a",  "%#.0a",  "%15a",     "%015a"},
        {0.0, -0.0, 0.5, 2.5, -3.14159, 0.125, 1000.0, 1e-5, 0.0001, 123456789.0, 1e15, 1e16, 1e300, -1e-300,
         5e-324, HUGE_VAL, -HUGE_VAL, NAN, -NAN});
    ExpectLikePrintf<long double>({"%Lf", "%.3Le", "%Lg", "%10.2Lf"}, {0.0L, 1.5L, -1e-10L, 1e100L});
}

TEST(WideStringFormat, PointersAndOddDirectives) {
    auto fmt = [](const char16_t* f, auto... args) {
        WideString s;
        s.Format(f, args...);
        return Str(s);
    };
    int local = 0;
    char expected[64];
    // The expected text comes from the C library, because the address differs from run to run and
    // the spelling of a null pointer is the library's choice.
    snprintf(expected, sizeof expected, "%p|%20p|%-20p|", static_cast<void*>(&local),
             static_cast<void*>(&local), static_cast<void*>(nullptr));
    EXPECT_EQ(fmt(u"%p|%20p|%-20p|", static_cast<void*>(&local), static_cast<void*>(&local),
                  static_cast<void*>(nullptr)),
              U16(expected));
    // A conversion the dialect does not know is written as it stands; a directive cut short by the
    // end of the format too; %n writes nothing and takes its argument.
    int sink = 0;
    // The unknown %y must not use up an argument, while %n must: only then does &sink go to %n and
    // 7 to %d.
    EXPECT_EQ(fmt(u"a%yb %n%d %5", &sink, 7), u"a%yb 7 %5");
    EXPECT_EQ(sink, 0);
    // A negative width through * left-aligns, a negative precision counts as none.
    EXPECT_EQ(fmt(u"%*d|%.*f|%-*x|", -4, 1, -1, 0.5, 3, 10u), u"1   |0.500000|a  |");
    // Five arguments of differing types in one call: each length modifier has to fetch its
    // argument with the matching type, or the numbers come out wrong.
    EXPECT_EQ(fmt(u"%I32u %Iu %qd %jd %td", 3u, static_cast<size_t>(4), 5ll, static_cast<intmax_t>(-6),
                  static_cast<ptrdiff_t>(7)),
              u"3 4 5 -6 7");
    EXPECT_EQ(fmt(u"%wc%C%lc|%5c|%-3c|", static_cast<int>(u'w'), static_cast<int>('C'),
                  static_cast<int>(u'\u00e9'), static_cast<int>(u'r'), static_cast<int>(u'l')),
              u"wC\u00e9|    r|l  |");
    // In %5.2hs the precision applies first, cutting "abc" to "ab", and the width then pads with
    // three spaces to 5.
    EXPECT_EQ(fmt(u"%ws|%lS|%hS|%5.2hs|", u"w", u"lS", "hS", "abc"), u"w|lS|hS|   ab|");
}

TEST(WideStringFormat, FormattingOwnTextIsSafe) {
    WideString s(u"abc");
    // The argument points into the string being formatted. Written directly into that buffer, the
    // leading bracket would replace the a before %s had read it, so the result has to be completed
    // before the old text is given up.
    s.Format(u"[%s]", s.Text());
    EXPECT_EQ(Str(s), u"[abc]");
}

// --- Comparison and search ---

TEST(WideStringCompare, MissingComparandEqualsOnlyTheEmptyString) {
    WideString empty, full(u"x");
    EXPECT_EQ(empty.Compare(nullptr), 0);
    // A non-empty string against a missing one gives -1, not a positive number, so the sign cannot
    // be read as an order here; only zero against non-zero carries meaning.
    EXPECT_EQ(full.Compare(nullptr), -1);
    EXPECT_EQ(empty.CompareNoCase(nullptr), 0);
    EXPECT_EQ(full.CompareNoCase(nullptr), -1);
    EXPECT_FALSE(full == static_cast<const char16_t*>(nullptr));
}

TEST(WideStringCompare, OrdinalAndAsciiFolding) {
    WideString s(u"Hello");
    EXPECT_EQ(s.Compare(u"Hello"), 0);
    // Ordering goes by unit value: H is 0x48 and h is 0x68, so the capital sorts first. With a
    // count, as in the "Help" case, units past the first three play no part.
    EXPECT_LT(s.Compare(u"hello"), 0);
    EXPECT_GT(s.Compare(u"Hell"), 0);
    EXPECT_EQ(s.Compare(u"Help", 3), 0);
    EXPECT_EQ(s.CompareNoCase(u"hELLO"), 0);
    EXPECT_EQ(s.CompareNoCase(u"HELP", 3), 0);
    EXPECT_NE(WideString(u"\u00c9").CompareNoCase(u"\u00e9"), 0);  // only A-Z fold
    // Ordinal means by code unit: a surrogate sorts below U+FFFD.
    EXPECT_LT(WideString(U16("\xF0\x9F\x98\x80").c_str()).Compare(u"\uFFFD"), 0);
}

TEST(WideStringSearch, FindAndFindNoCase) {
    WideString s(u"xxabc abc");
    // The text occurs at 2 and at 6. The second argument is the index where the search starts, so
    // starting at 3 skips the first match; results still count from the start of the string.
    EXPECT_EQ(s.Find(u"abc"), 2);
    EXPECT_EQ(s.Find(u"abc", 3), 6);
    EXPECT_EQ(s.Find(u"ABC"), -1);
    EXPECT_EQ(s.Find(nullptr), -1);
    EXPECT_EQ(s.FindNoCase(u"ABC"), 2);
    EXPECT_EQ(s.FindNoCase(u"ABC", 3), 6);
    EXPECT_EQ(s.FindNoCase(u"ABC", 100), -1);
    EXPECT_EQ(s.FindNoCase(nullptr), -1);
    EXPECT_EQ(WideString(u"\u00e9t\u00e9").FindNoCase(u"\u00c9"), -1);
}

TEST(WideStringSearch, FindNoCaseStepsByWholeCharacters) {
    // "e" + combining acute is one character: no match may start at the mark.
    std::u16string text = u"e\u0301b\u0301b";
    WideString s(text.c_str());
    // The units are e, mark, b, mark, b. The sequence mark + b stands at 1 and at 3, but both
    // positions lie inside a character, so the search reports nothing.
    EXPECT_EQ(s.FindNoCase(u"\u0301B"), -1);
    EXPECT_EQ(s.FindNoCase(u"B"), 2);
    EXPECT_EQ(s.FindCharNoCase(u'B'), 2);
    EXPECT_EQ(s.FindCharNoCase(u'\u0301'), -1);
    // A surrogate pair is one step too.
    WideString pair((U16("\xF0\x9F\x98\x80") + u"A").c_str());
    // The pair takes two units, so A is found at index 2: results count units even though the
    // search steps by characters.
    EXPECT_EQ(pair.FindNoCase(u"a"), 2);
}

TEST(WideStringSearch, CharFindsAndSets) {
    WideString s(u"a/b/c");
    EXPECT_EQ(s.FindChar(u'/'), 1);
    EXPECT_EQ(s.FindChar(u'/', 2), 3);
    EXPECT_EQ(s.FindChar(u'/', 99), -1);
    EXPECT_EQ(s.FindLastChar(u'/'), 3);
    EXPECT_EQ(s.FindLastChar(u'x'), -1);
    // The set is unordered: c is named first, but b at index 2 comes earlier in the text and wins.
    EXPECT_EQ(s.FindFirstOf(u"cb", 0), 2);
    EXPECT_EQ(s.FindFirstOf(u"cb", 3), 4);
    EXPECT_EQ(s.FindFirstOf(u"z", 0), -1);
}

TEST(WideStringSearch, ExtractBetween) {
    WideString s(u"<a><Title>News</TITLE></a>");
    WideString out;
    // The result is the index of the end marker, not of the text: "<Title>" starts at 3, "News" at
    // 10 and "</TITLE>" at 14. The markers match without regard to ASCII case.
    EXPECT_EQ(s.ExtractBetween(u"<title>", u"</title>", &out), 14);
    EXPECT_EQ(Str(out), u"News");
    EXPECT_EQ(s.ExtractBetween(u"<title>", u"</x>", &out), -1);
    EXPECT_EQ(s.ExtractBetween(u"<nope>", nullptr, &out), -1);
    EXPECT_EQ(s.ExtractBetween(u"<title>", u"</title>", &out, 0, 2), -1);  // marker beyond limit
    // The last two arguments are the start of the search and the highest index at which the begin
    // marker may start. The marker stands at 3, so a limit of 2 misses it and 3 finds it.
    EXPECT_EQ(s.ExtractBetween(u"<title>", u"</title>", &out, 0, 3), 14);
    // Without an end marker the text runs to the end of the string, and the length is returned in
    // place of a marker index.
    EXPECT_EQ(s.ExtractBetween(u"</a", nullptr, &out), s.Length());
    EXPECT_EQ(Str(out), u">");
    // Without a begin marker the text starts at the start index itself: from 1 up to the < at 3
    // gives "a>".
    EXPECT_EQ(s.ExtractBetween(nullptr, u"<", &out, 1), 3);
    EXPECT_EQ(Str(out), u"a>");
}

// --- Editing ---

TEST(WideStringEdit, ClampedCuts) {
    WideString s(u"abcdef");
    WideString t(s);
    t.Truncate(99);
    EXPECT_EQ(Str(t), u"abcdef");
    t.Truncate(-3);
    EXPECT_TRUE(t.IsEmpty());
    t = s;
    // Mid takes a position and a count. Both are clamped to the text, so 4, 99 gives the last two
    // units, and a negative count gives nothing.
    t.Mid(2, 2);
    EXPECT_EQ(Str(t), u"cd");
    t = s;
    t.Mid(4, 99);
    EXPECT_EQ(Str(t), u"ef");
    t = s;
    t.Mid(-1, -1);
    EXPECT_TRUE(t.IsEmpty());
    t = s;
    t.DropLeft(2);
    EXPECT_EQ(Str(t), u"cdef");
    t = s;
    t.Remove(1, 2);
    EXPECT_EQ(Str(t), u"adef");
    t.Remove(3, 99);
    EXPECT_EQ(Str(t), u"ade");
    // Index 3 is the end of "ade", so there is nothing to remove and the text stays.
    t.Remove(3, 1);
    EXPECT_EQ(Str(t), u"ade");
}

TEST(WideStringEdit, UnitAccess) {
    WideString s(u"abc");
    EXPECT_EQ(s.GetAt(1), u'b');
    EXPECT_EQ(s.GetAt(3), 0);
    EXPECT_EQ(s.GetAt(-1), 0);
    // Index 3 is the terminator. SetAt refuses it with null, since overwriting it would leave the
    // text without an end.
    EXPECT_EQ(s.SetAt(3, u'x'), nullptr);
    EXPECT_NE(s.SetAt(0, u'X'), nullptr);
    EXPECT_EQ(Str(s), u"Xbc");
    // Writing a zero ends the text there, and the length follows: "Xbc" becomes "X".
    s.SetAt(1, 0);
    EXPECT_EQ(s.Length(), 1);
    s.Assign(u"a-b-c");
    s.ReplaceChar(u'-', u'+');
    EXPECT_EQ(Str(s), u"a+b+c");
}

TEST(WideStringEdit, TrimAndTrailing) {
    WideString s(u" \t\r\n\v\f text \u00a0\n");
    // Trim takes the no-break space U+00A0 as well as the ASCII blanks, so the mixed tail
    // disappears completely.
    s.Trim();
    EXPECT_EQ(Str(s), u"text");
    s.EnsureTrailing(u'/');
    // The second call finds the slash in place and adds none. RemoveTrailing likewise does nothing
    // once the slash is gone.
    s.EnsureTrailing(u'/');
    EXPECT_EQ(Str(s), u"text/");
    s.RemoveTrailing(u'/');
    s.RemoveTrailing(u'/');
    EXPECT_EQ(Str(s), u"text");
    WideString empty;
    empty.EnsureTrailing(u'/');
    EXPECT_EQ(Str(empty), u"/");
}

// The replacement contains the search text, so a search resumed inside it would match over and
// over. It has to go on after the inserted units.
TEST(WideStringReplace, InsertedTextIsNotSearchedAgain) {
    WideString s(u"abab");
    ASSERT_NE(s.Replace(u"ab", u"xab"), nullptr);
    EXPECT_EQ(Str(s), u"xabxab");
}

TEST(WideStringReplace, Cases) {
    struct Case {
        const char16_t* text;
        const char16_t* search;
        const char16_t* replacement;
        const char16_t* expected;
    } cases[] = {
        {u"a@X@b@X@", u"@X@", u"long value", u"along valueblong value"},
        {u"aaaa", u"aa", u"a", u"aa"},
        {u"aaa", u"aa", u"b", u"ba"},
        {u"abc", u"b", nullptr, u"ac"},
        {u"abc", u"", u"x", u"abc"},
        {u"abc", nullptr, u"x", u"abc"},
        {u"abc", u"z", u"x", u"abc"},
        {u"", u"a", u"x", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(WideString(c.text).Utf8()) + " / " + WideString(c.search).Utf8());
        // Both ways of replacing must give the same text, including for matches that could
        // overlap: "aaa" with aa to b is scanned from the left and gives "ba". A null replacement
        // deletes the match, and an empty or null search changes nothing.
        for (bool inPlace : {false, true}) {
            WideString s(c.text);
            ASSERT_NE(s.Replace(c.search, c.replacement, inPlace), nullptr);
            EXPECT_EQ(Str(s), c.expected);
        }
    }
}

TEST(WideStringReplace, FinalCapacityFollowsThePerOccurrenceRule) {
    // Replace keeps at least 260 units at every step.
    WideString s(u"a.b.c.d");
    s.Replace(u".", u"");
    EXPECT_EQ(Str(s), u"abcd");
    EXPECT_EQ(s.Capacity(), 260);
    // Growing: old capacity plus the difference, per occurrence.
    WideString t(u"x.y.z");
    t.Replace(u".", u"--");
    // Two occurrences, each one unit longer than before: 260 + 2 * 1 = 262, although the text
    // itself would still have fitted in 260.
    EXPECT_EQ(t.Capacity(), 262);
    // ReplaceNoCase has no minimum.
    WideString u(8);
    u.Assign(u"aXbxc");
    u.ReplaceNoCase(u"x", u"");
    EXPECT_EQ(Str(u), u"abc");
    // Each of the two matches removes one unit from the capacity, 8 - 2 = 6, whether or not the
    // smaller buffer is needed.
    EXPECT_EQ(u.Capacity(), 6);
    // In place keeps the buffer.
    WideString v(u"a..b..c");
    v.Replace(u"..", u"/", true);
    EXPECT_EQ(Str(v), u"a/b/c");
    EXPECT_EQ(v.Capacity(), 260);
}

TEST(WideStringReplace, NoCaseFoldsAsciiOnly) {
    WideString s(u"@Title@ and @TITLE@ and @t\u00cftle@");
    s.ReplaceNoCase(u"@title@", u"T");
    EXPECT_EQ(Str(s), u"T and T and @t\u00cftle@");
}

TEST(WideStringReplace, ReplacementFromOwnBuffer) {
    WideString s(u"ab-ab");
    // The replacement is the whole string being edited. It must be taken as "ab-ab" before the
    // edit starts, which gives ab + ab-ab + ab.
    s.Replace(u"-", s.Text());
    EXPECT_EQ(Str(s), u"abab-abab");
}

// --- Tokens and lines ---

TEST(WideStringTokens, NextTokenHonoursQuotes) {
    WideString s(u"\"a b\" c");
    WideString token;
    // The token is cut off the front of s together with the delimiter after it, so repeated calls
    // walk through the string and use it up. The space inside the quotes does not split, and the
    // enclosing quotes are dropped.
    ASSERT_EQ(s.NextToken(token, u" "), 1);
    EXPECT_EQ(Str(token), u"a b");
    EXPECT_EQ(Str(s), u"c");
    ASSERT_EQ(s.NextToken(token, u" "), 1);
    EXPECT_EQ(Str(token), u"c");
    EXPECT_EQ(s.NextToken(token, u" "), 0);
}

TEST(WideStringTokens, NextTokenOptions) {
    WideString token;
    WideString s(u"  \"x\\\" y\"z, rest");
    // The escaped quote does not close the quoted part; if it did, the token would end at the
    // space before y. The comma ends it and is consumed, while the space after the comma remains.
    ASSERT_EQ(s.NextToken(token, u" ,"), 1);
    EXPECT_EQ(Str(token), u"\"x\\\" y\"z");  // does not both begin and end with a quote
    EXPECT_EQ(Str(s), u" rest");

    WideString kept(u"\"q\",r");
    // The last argument keeps the enclosing quotes in the token.
    kept.NextToken(token, u",", false, true);
    EXPECT_EQ(Str(token), u"\"q\"");

    WideString leading(u",a");
    // With the third argument true, a leading delimiter yields an empty token instead of being
    // skipped, so empty fields are not lost.
    ASSERT_EQ(leading.NextToken(token, u",", true), 1);
    EXPECT_TRUE(token.IsEmpty());
    EXPECT_EQ(Str(leading), u"a");

    WideString blanks(u"   ");
    EXPECT_EQ(blanks.NextToken(token, u" "), 0);
}

TEST(WideStringTokens, TokenizeInPlace) {
    WideString s(u";a;;b c;");
    std::vector<std::u16string> tokens;
    // True starts a new scan and false continues it. Runs of delimiters yield no empty tokens. The
    // tokens are copied at once, so the test does not depend on a pointer staying valid after the
    // next call.
    for (char16_t* t = s.Tokenize(true, u"; "); t; t = s.Tokenize(false, u"; "))
        tokens.emplace_back(t);
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(s.Tokenize(false, u";"), nullptr);
}

TEST(WideStringLines, NextLine) {
    WideString s(u"a\r\nb\nc");
    WideString line;
    std::vector<std::u16string> lines;
    // Unlike NextToken, NextLine leaves the text whole and remembers its place in the string,
    // which is why ResetLines can start over. The pair \r\n counts as one break.
    while (s.NextLine(line))
        lines.push_back(Str(line));
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(s.NextLine(line), 0);
    s.ResetLines();
    EXPECT_EQ(s.NextLine(line), 1);
    EXPECT_EQ(Str(line), u"a");

    WideString gaps(u"a\n\nb\n");
    lines.clear();
    while (gaps.NextLine(line))
        lines.push_back(Str(line));
    // An empty line between two breaks is reported, but the break at the very end does not open
    // another line.
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"a", u"", u"b"}));
}

// --- Conversions ---

TEST(WideStringConvert, Utf8RoundTripWithSurrogatePair) {
    const std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    WideString s;
    ASSERT_EQ(s.AssignUtf8(utf8), 1);
    EXPECT_EQ(Str(s), U16(utf8));
    // The emoji takes two units, the other characters one each: 4 for the word, 1 for the euro
    // sign, 2 spaces and 2 for the pair.
    EXPECT_EQ(s.Length(), 9);
    EXPECT_EQ(s.Utf8(), utf8);
    const char* ansi = s.ToAnsi();  // the tests run under C.UTF-8
    ASSERT_NE(ansi, nullptr);
    // The length belongs to the bytes ToAnsi has just produced, so it is read after that call.
    ASSERT_EQ(s.BytesLength(), static_cast<int>(utf8.size()));
    EXPECT_EQ(std::string(ansi, s.BytesLength()), utf8);
}

// Malformed input is replaced, not refused. A cut sequence counts once, so E2 82 gives one U+FFFD.
// Bytes that cannot begin or continue a valid sequence count singly: C0 AF gives two, the encoded
// surrogate three, and F4 90 80 80, which lies above U+10FFFF, four.
TEST(WideStringConvert, MalformedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},
        {"\xE2\x82"
         "x",
         u"\uFFFDx"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        WideString s;
        EXPECT_EQ(s.AssignUtf8(c.bytes), 1);
        EXPECT_EQ(Str(s), c.expected);
    }
}

TEST(WideStringConvert, CodePage1252) {
    WideString s;
    // 0x81 is one of the five bytes the code page leaves undefined: it alone is replaced.
    ASSERT_EQ(s.AssignAnsi("\x80 \xE9 \x9F \x81 \x93x\x94", -1, kCodePage1252), 1);
    EXPECT_EQ(Str(s), u"\u20AC \u00E9 \u0178 \uFFFD \u201Cx\u201D");
}

TEST(WideStringConvert, CharsetsByName) {
    struct Case {
        const char* charset;
        // A std::string keeps its length, which the UTF-16 rows need because their bytes include
        // zeros.
        std::string bytes;
        const char16_t* expected;
    };
    const Case cases[] = {
        {"windows-1252", "\x80\x81\x8D\x8F\x90\x9D\x93\x94",
         u"\u20AC\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u201C\u201D"},
        // Latin-1 labels read as code page 1252, as browsers do.
        {"ISO-8859-1", "\x80\xE9", u"\u20AC\u00E9"},
        {"US-ASCII", "a\x93", u"a\u201C"},
        {"utf-8", "\xEF\xBB\xBF\xC3\xA9\xFF", u"\u00E9\uFFFD"},
        // Undefined bytes of the other code pages go the same way, one for one.
        {"windows-1251", "\xCF\x98\xF0", u"\u041F\uFFFD\u0440"},
        {" KOI8-R ", "\xF0\xD2\xC9", u"\u041F\u0440\u0438"},
        {"iso-8859-15", "\xA4", u"\u20AC"},
        {"Shift_JIS", "\x93\xFA\xFF\x96\x7B", u"\u65E5\uFFFD\u672C"},
        {"EUC-JP", "\xC6\xFC\xCB\xDC", u"\u65E5\u672C"},
        {"gb2312", "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
        {"GBK", "\x81\x40", u"\u4E02"},
        {"Big5", "\xA4\xA4\xA4\xE5", u"\u4E2D\u6587"},
        // Names only ICU's tables know.
        {"x-sjis", "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
        {"x-mac-roman", "\x8E", u"\u00E9"},
        // UTF-16: the mark decides and goes; without one, where the zero of "<" stands.
        {"utf-16", std::string("\xFF\xFE<\0\x05\x0B", 6), u"<\u0B05"},
        {"utf-16", std::string("\xFE\xFF\0<\x0B\x05", 6), u"<\u0B05"},
        {"utf-16", std::string("<\0a\0", 4), u"<a"},
        {"UTF-16BE", std::string("\0<\xD8\x00\0a\0", 7), u"<\uFFFDa\uFFFD"},
        {"utf-16le", std::string("\x3D\xD8\x00\xDE", 4), u"\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        WideString bytes;
        // AssignBytes stores one byte in each unit without interpreting it; DecodeCharset then
        // reads those units back as bytes in the named charset. The odd final byte in the UTF-16BE
        // row becomes one U+FFFD, as does the lone surrogate before it.
        ASSERT_EQ(bytes.AssignBytes(c.bytes.data(), static_cast<int>(c.bytes.size())), 1);
        WideString text;
        ASSERT_EQ(bytes.DecodeCharset(text, c.charset), 1);
        EXPECT_EQ(Str(text), c.expected);
    }
    // Unknown names, and names that would pass options to the converter, are refused.
    WideString bytes(u"abc"), text(u"kept");
    for (const char* charset : {"no-such-charset", "utf-8//TRANSLIT", "", "koi8-r/"}) {
        SCOPED_TRACE(charset);
        EXPECT_EQ(bytes.DecodeCharset(text, charset), -1);
    }
}

TEST(WideStringConvert, IconvCodePagesAndFallback) {
    WideString s;
    ASSERT_EQ(s.AssignAnsi("\xC0\xC1", -1, 1251), 1);  // Cyrillic
    EXPECT_EQ(Str(s), u"\u0410\u0411");
    ASSERT_EQ(s.AssignAnsi("\xA4", -1, 28605), 1);  // ISO-8859-15
    EXPECT_EQ(Str(s), u"\u20AC");
    // An unknown code page is retried with the ANSI one (UTF-8 here).
    ASSERT_EQ(s.AssignAnsi("\xC3\xA9", -1, 61234), 1);
    EXPECT_EQ(Str(s), u"\u00E9");
    // Missing bytes give an empty string and still count as success.
    ASSERT_EQ(s.AssignAnsi(nullptr), 1);
    EXPECT_TRUE(s.IsEmpty());
    ASSERT_EQ(s.AssignAnsi("abc", 2), 1);
    EXPECT_EQ(Str(s), u"ab");
}

TEST(WideStringConvert, ByteTextAndDecoding) {
    const char body[] = "<t>\xC3\xA9\xE2\x82\xAC</t>";
    WideString bytes;
    // The size leaves out the terminator of the literal: 3 + 2 + 3 + 4 = 12 bytes, held as 12
    // units.
    ASSERT_EQ(bytes.AssignBytes(body, static_cast<int>(sizeof body - 1)), 1);
    EXPECT_EQ(bytes.Length(), 12);
    EXPECT_EQ(bytes.GetAt(3), 0xC3);
    const char* raw = bytes.ToBytes();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, bytes.BytesLength()), body);

    WideString text(10);
    ASSERT_EQ(bytes.DecodeUtf8(text), 1);
    EXPECT_EQ(Str(text), u"<t>\u00e9\u20ac</t>");
    // The target started with a capacity of 10; decoding raises it to at least the default of 260.
    EXPECT_GE(text.Capacity(), 260);

    WideString latin;
    ASSERT_EQ(bytes.DecodeCodePage(latin, kCodePage1252), 1);
    // In a single-byte code page each byte becomes one unit, so the same 12 bytes that gave fewer
    // units as UTF-8 give 12 here.
    EXPECT_EQ(latin.Length(), 12);
    EXPECT_EQ(latin.GetAt(6), u'\u201A');  // 0x82 in 1252
}

TEST(WideStringConvert, AnsiLocaleFollowsTheCharset) {
    const char* old = setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the text behind the returned pointer, so the name is
    // copied before the locale changes.
    std::string saved = old ? old : "C";
    if (!setlocale(LC_ALL, "C"))
        GTEST_SKIP() << "no C locale";
    WideString s(u"a\u00e9");
    EXPECT_NE(s.ToAnsi(), nullptr);  // unrepresentable units become '?'
    EXPECT_STREQ(s.ToAnsi(), "a?");
    WideString t;
    EXPECT_EQ(t.AssignAnsi("plain"), 1);
    EXPECT_EQ(Str(t), u"plain");
    // The locale belongs to the whole process, and other conversion tests expect UTF-8. The checks
    // above use EXPECT and not ASSERT, so a failure among them still reaches this line.
    setlocale(LC_ALL, saved.c_str());
}

// --- Escaping ---

TEST(Escaping, PercentEncode) {
    struct Case {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"a b&c_d", u"a%20b%26c%5Fd"},
        {u"AZaz09%?#@!/", u"AZaz09%?#@!/"},
        {u"[\\]^`{|}~\x7f\n", u"%5B%5C%5D%5E%60%7B%7C%7D%7E%7F%0A"},
        {u"\u00e9\u20ac", u"%C3%A9%E2%82%AC"},
        {U16("\xF0\x9F\x98\x80"), u"%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        WideString s(c.in.c_str());
        // Encodes in place, through UTF-8 and with upper-case hex digits. The percent sign is left
        // alone, so text that already holds escapes is not escaped twice, whereas EscapeUrlPath
        // turns it into %25.
        ASSERT_NE(PercentEncode(s), nullptr);
        EXPECT_EQ(Str(s), c.out);
        EXPECT_GE(s.Capacity(), 3 * static_cast<int>(c.in.size()) + 1);
    }
}

// "%00" stays: a decoded zero unit would cut the text short.
TEST(Escaping, PercentDecode) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"%41", u"A"},
        {u"a%2fb%2F", u"a/b/"},
        {u"50%", u"50%"},
        {u"x%4", u"x%4"},
        {u"%zz%", u"%zz%"},
        {u"%%41", u"%A"},
        {u"a%00b%000", u"a%00b%000"},
    };
    for (const auto& c : cases) {
        WideString s(c.in);
        // A percent sign without two hex digits after it stays as it is, and decoding goes on with
        // the next unit: in "%%41" the first sign stays and %41 becomes A.
        PercentDecode(s);
        EXPECT_EQ(Str(s), c.out);
    }
}

TEST(Escaping, EscapeUrlPath) {
    struct Case {
        const char16_t* in;
        bool utf8;
        int result;
        const char16_t* out;
    } cases[] = {
        {u"\\dav\\my file#1.xml", false, 1, u"/dav/my%20file%231.xml"},
        {u"\\dav\\what?.xml", false, 0, u"/dav/what?.xml"},
        {u"/a b/\u00e9", true, 1, u"/a%20b/%c3%a9"},
        {u"/\"%&<=>@[]^`{|}~:", true, 1, u"/%22%25%26%3c%3d%3e%40%5b%5d%5e%60%7b%7c%7d%7e:"},
        {u"/line\r\nX", true, 1, u"/line%0d%0aX"},
    };
    for (const auto& c : cases) {
        char16_t buffer[256] = {};
        std::memcpy(buffer, c.in, (TextLength(c.in) + 1) * sizeof(char16_t));
        // Works in place: backslashes become slashes and escapes use lower-case hex digits. In the
        // case with a question mark and no UTF-8, the mark stays in the path and the result is 0.
        EXPECT_EQ(EscapeUrlPath(buffer, 256, c.utf8), c.result);
        EXPECT_EQ(std::u16string(buffer), c.out);
    }
}

TEST(Escaping, EscapeUrlPathReportsCutPathsAsLossy) {
    char16_t small[8] = u"/a b c";
    // Eight units hold seven of text. "/a%20b" takes six, and the next escape needs three more, so
    // the path is cut before it and not in the middle of it.
    EXPECT_EQ(EscapeUrlPath(small, 8, true), 0);
    EXPECT_EQ(std::u16string(small), u"/a%20b");
    std::u16string longPath(1500, u'x');
    std::vector<char16_t> buffer(longPath.begin(), longPath.end());
    buffer.resize(4000, 0);
    // The buffer has room for 4,000 units, so the cut at 1,023 comes from a limit of the function
    // itself, not from the size passed in.
    EXPECT_EQ(EscapeUrlPath(buffer.data(), 4000, true), 0);
    EXPECT_EQ(TextLength(buffer.data()), 1023);
}

TEST(Escaping, Utf16ToUtf8) {
    char out[16];
    int written = -1;
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // A lone surrogate is encoded as three bytes instead of being replaced. The count excludes the
    // terminator: 1 + 3 + 1 = 5. AssignUtf8 would turn those three bytes into three U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(lone, out, sizeof out, &written), 1);
    EXPECT_EQ(written, 5);
    EXPECT_STREQ(out,
                 "a\xED\xA0\x80"
                 "b");
    // The encoder stops before a character that would not fit.
    EXPECT_EQ(Utf16ToUtf8(u"ab\u20ac", out, 4, &written), 0);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(Utf16ToUtf8(u"abc", out, 3, &written), 0);  // no room for the terminator
    EXPECT_EQ(written, 2);
    EXPECT_EQ(Utf16ToUtf8(U16("\xF0\x9F\x98\x80").c_str(), out, sizeof out, &written), 1);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80");
}

TEST(Escaping, Base64TextForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"user:pass", "dXNlcjpwYXNz"}};
    for (const auto& c : cases) {
        // The zero fill matters: the text form appends after whatever the buffer holds, so it must
        // start as an empty string.
        char out[64] = {};
        EXPECT_EQ(Base64Encode(c.in, out, sizeof out), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    // Appends to what is there, and cuts whole groups that would not fit.
    char out[12] = "Basic ";
    // The prefix takes 6 of 12 bytes. One group of four brings the text to 10; a second would need
    // 14 and a terminator. The result is the total length, prefix included.
    EXPECT_EQ(Base64Encode("abcdef", out, sizeof out), 10);
    EXPECT_STREQ(out, "Basic YWJj");
}

TEST(Escaping, Base64BlockForm) {
    size_t length = 0;
    const unsigned char data[] = {0x00, 0xFF, 0x10, 0x80};
    auto block = Base64Encode(data, sizeof data, &length);
    ASSERT_NE(block, nullptr);
    // The string is built from the pointer and the reported length, so the check needs no
    // terminator after the block. Four input bytes leave one over after the first group of three,
    // hence the two padding signs.
    EXPECT_EQ(std::string(block.get(), length), "AP8QgA==");
    auto empty = Base64Encode(data, 0, &length);
    // Empty input still gives a block that is not null, with length 0, so null is not the sign of
    // an empty result.
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(length, 0u);
}

// --- Paths ---

TEST(Paths, NameAndExtension) {
    EXPECT_EQ(std::u16string(FileNamePart(u"C:\\dir/file.txt")), u"file.txt");
    // With nothing after the last separator, the whole path is returned instead of an empty name.
    EXPECT_EQ(std::u16string(FileNamePart(u"dir/")), u"dir/");
    EXPECT_EQ(std::u16string(FileNamePart(u"name")), u"name");
    EXPECT_EQ(std::u16string(ExtensionPart(u"a.b/c.tar.gz")), u".gz");
    // The dot belongs to the directory, so the name has no extension. An ending with a space in it
    // does not count as one either, as the next case shows.
    EXPECT_EQ(std::u16string(ExtensionPart(u"a.b/c")), u"");
    EXPECT_EQ(std::u16string(ExtensionPart(u"my.file name")), u"");
    EXPECT_EQ(FileNamePart(nullptr), nullptr);

    WideString ext;
    // The query is cut off first; otherwise the last dot would be the one in "1.2".
    UrlExtension(u"http://x.org/img/icon.png?v=1.2", ext);
    EXPECT_EQ(Str(ext), u".png");
    UrlExtension(u"http://x.org/path/", ext);
    // The output still held ".png" from the call before, so it has to be cleared when there is no
    // extension. The dot in the host name does not count.
    EXPECT_TRUE(ext.IsEmpty());
    UrlExtension(u"http://x.org/feed?x=a.b", ext);
    EXPECT_TRUE(ext.IsEmpty());
}

TEST(Paths, RemoveLastComponent) {
    struct Case {
        const char16_t* in;
        int result;
        const char16_t* out;
    } cases[] = {
        {u"C:\\a", 1, u"C:\\"},   {u"C:\\a\\b", 1, u"C:\\a"},
        {u"name", 1, u""},        {u"C:\\", 0, u"C:\\"},
        {u"C:x", 0, u"C:x"},      {u"/home/u/f.xml", 1, u"/home/u"},
        {u"\\\\srv", 1, u"\\\\"}, {u"", 0, u""},
    };
    for (const auto& c : cases) {
        char16_t buffer[64] = {};
        std::memcpy(buffer, c.in, (TextLength(c.in) + 1) * sizeof(char16_t));
        SCOPED_TRACE(WideString(c.in).Utf8());
        // The separator goes with the component, except where it belongs to the root: "C:\a" keeps
        // its backslash, while "C:\a\b" loses the last one. A bare root, a drive-relative name and
        // an empty path return 0 and stay unchanged.
        EXPECT_EQ(RemoveLastComponent(buffer), c.result);
        EXPECT_EQ(std::u16string(buffer), c.out);
    }
}

TEST(Paths, RemoveExtension) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"file.txt", u"file"}, {u"file.abcdef", u"file.abcdef"}, {u"file.", u"file"},
        {u"a.b", u"a"},         {u"dir.d/file", u"dir.d/file"},   {u"noext", u"noext"},
    };
    for (const auto& c : cases) {
        char16_t buffer[64] = {};
        std::memcpy(buffer, c.in, (TextLength(c.in) + 1) * sizeof(char16_t));
        // The 3 is the longest extension to remove: "txt" goes, while "abcdef" stays with its dot.
        // A lone final dot counts as an empty extension and is removed.
        RemoveExtension(buffer, 3);
        EXPECT_EQ(std::u16string(buffer), c.out);
    }
}

TEST(Paths, CommandLineHelpers) {
    // These helpers edit the text where it stands, so the tests use writable arrays and not
    // pointers to literals.
    char16_t quoted[] = u"\"C:\\Program Files\\x.exe\"";
    StripQuotes(quoted);
    EXPECT_EQ(std::u16string(quoted), u"C:\\Program Files\\x.exe");
    char16_t single[] = u"\"";
    // One quote cannot be both the opening and the closing one, so it stays.
    StripQuotes(single);
    EXPECT_EQ(std::u16string(single), u"\"");

    // The quoted program path contains a space, which must not end the first argument. The blank
    // after the closing quote is skipped too.
    EXPECT_EQ(std::u16string(SkipFirstArgument(u"\"/opt/my app/nimbo\" -m -t 5")), u"-m -t 5");
    EXPECT_EQ(std::u16string(SkipFirstArgument(u"nimbo")), u"");

    char16_t spaces[] = u"a b \t  ";
    TrimTrailingSpaces(spaces);
    // Trimming stops at the tab: only the space character is removed.
    EXPECT_EQ(std::u16string(spaces), u"a b \t");
    char16_t breaks[] = u"a\r\nb\nc";
    LineBreaksToSpaces(breaks);
    // The replacement goes unit by unit, so \r\n becomes two spaces and the length does not
    // change.
    EXPECT_EQ(std::u16string(breaks), u"a  b c");
}

}  // namespace
}  // namespace nimbo
