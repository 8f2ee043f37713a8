/*
 * Checks the translated string tables, the tray menu and the message formatter behind them.
 * StoredString reads a table's raw blocks with no fallback, so the test over the carried languages
 * judges each table itself; the other table tests go through LocalizedStrings, where a language
 * that is not carried falls back to English and a missing string becomes "?". Fmt and TryFormat
 * call the formatter directly, for texts no table holds. FormatResourceString either fills a
 * caller's WideString or returns text in a buffer the object shares, which has to be copied before
 * the next use and, between threads, under Lock().
 */
#include "foundation/LocalizedStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/StringTableData.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// The view need not end in a null, so it is copied into a string that does before WideString reads
// it.
std::string Utf8(std::u16string_view text) {
    return WideString(std::u16string(text).c_str()).Utf8();
}

// The inserts of a text ("%1", "%1!u!", ...) in sorted order.
std::vector<std::string> Inserts(std::u16string_view text) {
    // Matches a percent sign, one or two digits and an optional type between exclamation marks.
    static const std::regex insert("%[0-9]{1,2}(![^!]*!)?");
    std::string utf8 = Utf8(text);
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(utf8.begin(), utf8.end(), insert); it != std::sregex_iterator();
         ++it) {
        // The type is kept with the number, so "%1" and "%1!u!" count as different. Sorting hides
        // the order, and a repeated insert stays in the list twice.
        found.push_back(it->str());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The patterns of a file-dialog filter list "Description|pattern|...||".
std::vector<std::u16string> FilterPatterns(std::u16string_view list) {
    // "HTML Files|*.htm*|All Files|*.*||" splits into five parts, the last one empty. The odd
    // indexes 1 and 3 give "*.htm*" and "*.*". Text after the last bar is dropped.
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t bar; (bar = list.find(u'|', start)) != std::u16string_view::npos; start = bar + 1) {
        parts.emplace_back(list.substr(start, bar - start));
    }
    std::vector<std::u16string> patterns;
    for (size_t i = 1; i < parts.size(); i += 2) {
        patterns.push_back(parts[i]);
    }
    return patterns;
}

// The string as it is stored for exactly this language (no fallback).
std::u16string StoredString(int id, uint16_t language) {
    // A block holds 16 strings and blocks count from 1: id 37 is entry 5 of block 3 (37 / 16 + 1 =
    // 3, 37 % 16 = 5).
    ResourceData block = FindResourceExact(kResourceTypeString, id / 16 + 1, language);
    if (!block) {
        // A marker no real text uses, so a missing block can be told from an empty entry.
        return u"<no block>";
    }
    size_t pos = 0;
    // Entries have no index, so the earlier ones are stepped over one by one. Each is a 16-bit
    // count followed by that many UTF-16 units with no terminator; an empty entry takes just its
    // two count bytes. The count is copied with memcpy because the data need not be aligned.
    for (int entry = 0; entry < id % 16; ++entry) {
        uint16_t length;
        std::memcpy(&length, block.data + pos, 2);
        pos += 2 + 2 * length;
    }
    uint16_t length;
    std::memcpy(&length, block.data + pos, 2);
    std::u16string text(length, u'\0');
    std::memcpy(text.data(), block.data + pos + 2, 2 * length);
    return text;
}

// Hands back the formatter's own result, so a test can expect a refusal.
int TryFormat(WideString& out, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int result = FormatMessageText(out, format, args);
    va_end(args);
    return result;
}

// Formats and expects success. The arguments travel as C varargs, so the type of each one must fit
// its insert at the call. The check is an EXPECT because gtest's ASSERT macros work only in
// functions that return void.
std::u16string Fmt(const char16_t* format, ...) {
    WideString out;
    va_list args;
    va_start(args, format);
    EXPECT_EQ(FormatMessageText(out, format, args), 1) << Utf8(format);
    va_end(args);
    return std::u16string(out.View());
}

TEST(LocalizedStringsTest, EveryLanguageCarriesEveryStringWithTheEnglishInserts) {
    for (uint16_t language : CarriedLanguages()) {
        SCOPED_TRACE(language);
        int sameAsEnglish = 0;
        for (int id = 1; id <= kStringCount; ++id) {
            SCOPED_TRACE(id);
            std::u16string english = StoredString(id, 2057);
            std::u16string text = StoredString(id, language);
            ASSERT_FALSE(text.empty());
            ASSERT_NE(text, u"<no block>");
            // Loading cuts a string to 599 units, so a longer translation would lose its end.
            EXPECT_LT(text.size(), 600u);
            // A translation may move an insert but not drop it or change its type, because the
            // type decides how the argument is read.
            EXPECT_EQ(Inserts(text), Inserts(english));
            // Texts go into pages and scripts: nothing that HTML or a quoted script string would read.
            std::u16string plain = text;
            // The ellipsis entity is the one piece of markup allowed. Its 8 units are taken out
            // first, or its ampersand would fail the check below.
            for (size_t at; (at = plain.find(u"&hellip;")) != std::u16string::npos;) {
                plain.erase(at, 8);
            }
            EXPECT_EQ(plain.find_first_of(u"<>&\"'\\"), std::u16string::npos) << Utf8(text);
            EXPECT_EQ(text.find_first_of(u"\r\n\t"), std::u16string::npos);
            EXPECT_NE(text.front(), u' ');
            EXPECT_NE(text.back(), u' ');
            // Adds 1 for each text that equals the English one.
            sameAsEnglish += text == english;
        }
        // The first ellipsis entity has to sit exactly at the end, so there is one and nothing
        // follows it.
        EXPECT_EQ(StoredString(46, language).find(u"&hellip;"), StoredString(46, language).size() - 8);
        for (int filter : {33, 37}) {
            std::u16string list = StoredString(filter, language);
            EXPECT_TRUE(list.ends_with(u"||")) << Utf8(list);
            // The descriptions are translated, but the patterns have to stay the same and in the
            // same order.
            EXPECT_EQ(FilterPatterns(list), FilterPatterns(StoredString(filter, 2057)));
        }
        if (language != 2057) {
            // A few texts may happen to match the English, but eight or more suggest a table that
            // was copied and not translated.
            EXPECT_LT(sameAsEnglish, 8) << "an untranslated table?";
        }
        // The tray menu: its commands first, then Show and Exit, each translated.
        std::vector<MenuItemText> items;
        std::vector<MenuItemText> englishItems;
        ASSERT_EQ(LoadMenuResource(kTrayMenuId, language, items), 1);
        ASSERT_EQ(LoadMenuResource(kTrayMenuId, 2057, englishItems), 1);
        // Has to stop the test here, as the checks below index the items by position.
        ASSERT_EQ(items.size(), 4u);
        const int ids[] = {kTrayMenuCheckNow, kTrayMenuMarkAllRead, kTrayMenuShow, kTrayMenuExit};
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(ids[i]);
            EXPECT_EQ(items[i].id, ids[i]);
            std::u16string text(items[i].text.View());
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.find_first_of(u"<>&\"'\\\t\r\n"), std::u16string::npos) << Utf8(text);
            if (language != 2057) {
                // Stricter than for the strings: no menu text may equal the English one.
                EXPECT_NE(items[i].text.View(), englishItems[i].text.View());
            }
        }
    }
    // The table's string 0 and 79 are empty entries of the blocks.
    EXPECT_EQ(StoredString(0, 1031), u"");
    EXPECT_EQ(StoredString(79, 1031), u"");
}

TEST(LocalizedStringsTest, EnglishTextsAndTheFallbackToThem) {
    LocalizedStrings strings;
    strings.SetLanguage(2057);
    EXPECT_EQ(strings.Language(), 2057);
    const std::pair<int, const char16_t*> english[] = {
        {1, u"Item #%1!u!"},
        {2, u"Checking Feeds..."},
        {33, u"HTML Files|*.htm*|All Files|*.*||"},
        {37, u"OPML Files|*.opml*|All Files|*.*||"},
        {46, u"More Options&hellip;"},
        {64, u"Do you want to delete this feed?"},
    };
    for (const auto& [id, text] : english) {
        SCOPED_TRACE(id);
        EXPECT_EQ(std::u16string(strings.LoadResourceString(id)), text);
    }
    // A language the program does not carry reaches the English texts through the chain, and
    // so does a neutral id above 6143.
    for (uint16_t language : {1034, 1033, 9, 0x1800, 0x1C00}) {
        SCOPED_TRACE(language);
        strings.SetLanguage(language);
        EXPECT_EQ(std::u16string(strings.LoadResourceString(2)), u"Checking Feeds...");
    }
    // The flag image falls back to English in the same way as the texts.
    EXPECT_EQ(std::u16string(LanguageFlagImage(1034)), u"IDR_EN");

    strings.SetLanguage(1031);
    EXPECT_EQ(std::u16string(strings.LoadResourceString(11)), u"Feed löschen");
    // Covers the two empty entries, ids past the table, a negative id and one that does not fit in
    // 16 bits. All of them give "?".
    for (int missing : {0, 79, 80, 1000, -1, 0x10000}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(std::u16string(strings.LoadResourceString(missing)), u"?");
        // Starts with old text to show that a missing string replaces it and does not leave it
        // standing.
        WideString out(u"old");
        EXPECT_EQ(strings.LoadResourceString(missing, out), out.Text());
        EXPECT_EQ(out.View(), u"?");
    }
}

// The locale is looked up when a string is loaded, not when the object is made: the same object
// turns German and then falls back to English as LC_ALL changes.
TEST(LocalizedStringsTest, DefaultLanguageFollowsTheUserLocale) {
    const char* saved = std::getenv("LC_ALL");
    // Copied because setenv may invalidate the pointer from getenv. The pointer is still tested at
    // the end, so a variable that was unset is unset again and not left empty.
    std::string savedValue = saved ? saved : "";
    LocalizedStrings strings;
    EXPECT_EQ(strings.Language(), LanguageUserDefault);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(std::u16string(strings.LoadResourceString(2)), u"Feeds werden geprüft...");
    setenv("LC_ALL", "es_ES.UTF-8", 1);
    EXPECT_EQ(std::u16string(strings.LoadResourceString(2)), u"Checking Feeds...");
    if (saved) {
        setenv("LC_ALL", savedValue.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

TEST(LocalizedStringsTest, FormatsTheInsertsOfTheStrings) {
    LocalizedStrings strings;
    strings.SetLanguage(2057);
    EXPECT_EQ(std::u16string(strings.FormatResourceString(5, 3u)), u"3 New Posts");
    EXPECT_EQ(std::u16string(strings.FormatResourceString(3, u"05.03.2024", u"14:07")),
              u"Last Update: 05.03.2024 14:07");
    // A percent sign inside an argument is plain text; inserted text is not searched for inserts
    // again.
    EXPECT_EQ(std::u16string(strings.FormatResourceString(30, u"50%")), u"Search results for 50%");
    WideString out;
    // The result is the length of the text: "Item #12" has 8 units.
    EXPECT_EQ(strings.FormatResourceString(out, 1, 12u), 8);
    EXPECT_EQ(out.View(), u"Item #12");
    // With the string missing, the format is "?" itself, so the argument goes unused and the
    // length is 1.
    EXPECT_EQ(strings.FormatResourceString(out, 79, 1u), 1);
    EXPECT_EQ(out.View(), u"?");

    strings.SetLanguage(1045);
    strings.FormatResourceString(out, 5, 3u);
    EXPECT_EQ(out.View(), u"Nowe wpisy: 3");
    // Wherever a language puts the number, every language formats each numbered string.
    for (uint16_t language : CarriedLanguages()) {
        SCOPED_TRACE(language);
        strings.SetLanguage(language);
        for (int id : {1, 5, 18, 20, 45}) {
            strings.FormatResourceString(out, id, 1234567u);
            // The whole run of digits has to appear, so a language may place the number freely but
            // not group its digits. Find gives -1 when there is no match.
            EXPECT_NE(out.Find(u"1234567"), -1) << Utf8(out.View());
            EXPECT_EQ(out.Find(u"%"), -1);
        }
        strings.FormatResourceString(out, 3, u"DATE", u"TIME");
        // The date comes before the time in every carried language.
        EXPECT_LT(out.Find(u"DATE"), out.Find(u"TIME"));
        EXPECT_EQ(out.Find(u"%"), -1);
    }
}

TEST(LocalizedStringsTest, MessageFormatter) {
    EXPECT_EQ(Fmt(u"%1 and %2", u"a", u"b"), u"a and b");
    EXPECT_EQ(Fmt(u"%2 before %1", u"a", u"b"), u"b before a");
    // Arguments are read in the order of their numbers, each with its insert's type.
    EXPECT_EQ(Fmt(u"%2: %1!u!", 7u, u"seven"), u"seven: 7");
    // An insert used twice reads its argument once, so "x" is still the second argument.
    EXPECT_EQ(Fmt(u"%1!u!/%1!u! %2", 4u, u"x"), u"4/4 x");
    EXPECT_EQ(Fmt(u"only %2", nullptr, u"second"), u"only second");
    // A null string is inserted as empty text.
    EXPECT_EQ(Fmt(u"[%1]", static_cast<const char16_t*>(nullptr)), u"[]");
    // A percent sign before a character with no special meaning gives that character. The "% "
    // near the end gives a space, which joins the one before it to make two.
    EXPECT_EQ(Fmt(u"100%% %. %! % end"), u"100% . !  end");
    // "%0" ends the text at once. The "%1" after it is not read, so no argument is needed for it.
    EXPECT_EQ(Fmt(u"kept%0 dropped %1"), u"kept");
    EXPECT_EQ(Fmt(u"a%nb%tc%rd"), u"a\nb\tc\rd");
    EXPECT_EQ(Fmt(u"line\r\nbreak"), u"line\r\nbreak");
    EXPECT_EQ(Fmt(u"trailing %"), u"trailing %");
    // Four inserts format the one argument 42, each with its own printf-style type: width, left
    // alignment, zero padding and least number of digits.
    EXPECT_EQ(Fmt(u"%1!5u!|%1!-5u!|%1!05u!|%1!.4u!", 42u), u"   42|42   |00042|0042");
    EXPECT_EQ(Fmt(u"%1!x! %1!X! %1!#x! %1!o!", 255u), u"ff FF 0xff 377");
    EXPECT_EQ(Fmt(u"%1!d! %2!+d! %2!i!", -5, 6), u"-5 +6 6");
    // Both values need more than 32 bits, so reading them at the narrower size would change them.
    EXPECT_EQ(Fmt(u"%1!I64u! %2!llx!", 1099511627776ull, 0xABCDEF0123ull), u"1099511627776 abcdef0123");
    EXPECT_EQ(Fmt(u"%1!u!", 4294967295u), u"4294967295");
    // These types take 8-bit strings, read as UTF-8: the bytes C3 A9 become one unit.
    EXPECT_EQ(Fmt(u"%1!hs! %2!S!", "caf\xC3\xA9", "8-bit"), u"caf\u00E9 8-bit");
    // The precision cuts and the width only pads: "6.2" gives four spaces and "ab", while "-4"
    // leaves the longer text whole.
    EXPECT_EQ(Fmt(u"%1!.3s!|%1!6.2s!|%1!-4s!|", u"abcdef"), u"abc|    ab|abcdef|");
    EXPECT_EQ(Fmt(u"%1!c!%2!c!", static_cast<int>(u'Z'), static_cast<int>(u'\u00E9')), u"Z\u00E9");
    // Arguments that no insert names still hold their places; two digits make a number.
    const void* gap = nullptr;
    EXPECT_EQ(Fmt(u"%12", gap, gap, gap, gap, gap, gap, gap, gap, gap, gap, gap, u"twelve"), u"twelve");
    // At most two digits are read, so this is insert 10 followed by a plain "0".
    EXPECT_EQ(Fmt(u"%100", gap, gap, gap, gap, gap, gap, gap, gap, gap, u"ten"), u"ten0");

    WideString out;
    EXPECT_EQ(TryFormat(out, nullptr), 0);
    // In turn: a type with no closing mark, an unknown type letter, a width taken from an
    // argument, and two type letters. Each is refused with 0.
    for (const char16_t* malformed : {u"%1!u", u"%1!q!", u"%1!*u!", u"%1!uu!"}) {
        SCOPED_TRACE(Utf8(malformed));
        EXPECT_EQ(TryFormat(out, malformed, 1u), 0);
    }
}

TEST(LocalizedStringsTest, LongTextsAreCutTo599Units) {
    // A string table for a language of its own: entry 3 is long, entry 4 empty, entry 5 ends in
    // a surrogate pair that straddles the cut, entry 6 inserts a long text.
    std::u16string longText(700, u'x');
    // 598 units and a pair make 600, so a cut at 599 would keep half of the pair. The whole pair
    // goes and 598 units remain.
    std::u16string pairAtCut = std::u16string(598, u'y') + u"\U0001F600";
    std::vector<std::u16string> entries(16);
    entries[3] = longText;
    entries[5] = pairAtCut;
    entries[6] = u"<%1>";
    std::vector<uint8_t> block;
    for (const std::u16string& entry : entries) {
        // Writes the layout StoredString reads: a 16-bit count, then the units. The entries left
        // empty still write a count of 0, which keeps the later ones at their index.
        uint16_t length = static_cast<uint16_t>(entry.size());
        block.insert(block.end(), reinterpret_cast<uint8_t*>(&length),
                     reinterpret_cast<uint8_t*>(&length) + 2);
        const uint8_t* units = reinterpret_cast<const uint8_t*>(entry.data());
        block.insert(block.end(), units, units + 2 * entry.size());
    }
    ASSERT_EQ(RegisterResource(kResourceTypeString, 1, 1035, block.data(), block.size()), 1);
    // A damaged block: its first entry claims more units than there are.
    const uint16_t damaged[] = {40, u'a', u'b'};
    // Block 2 holds ids 16 to 31. Its first entry claims 40 units where two follow.
    ASSERT_EQ(RegisterResource(kResourceTypeString, 2, 1035, damaged, sizeof damaged), 1);

    LocalizedStrings strings;
    strings.SetLanguage(1035);
    EXPECT_EQ(std::u16string(strings.LoadResourceString(3)), longText.substr(0, 599));
    // The block exists, so an empty entry is "?" rather than the English text.
    EXPECT_EQ(std::u16string(strings.LoadResourceString(4)), u"?");
    EXPECT_EQ(std::u16string(strings.LoadResourceString(5)), pairAtCut.substr(0, 598));
    // Id 16 is the damaged entry itself, and 20 can be reached only by stepping over it. Both give
    // "?" and are not read past the end of the block.
    EXPECT_EQ(std::u16string(strings.LoadResourceString(16)), u"?");
    EXPECT_EQ(std::u16string(strings.LoadResourceString(20)), u"?");
    WideString out;
    // The limit holds for the finished text, not just the format: "<" and 598 of the 1000 units
    // fit, and the closing ">" is lost.
    EXPECT_EQ(strings.FormatResourceString(out, 6, std::u16string(1000, u'z').c_str()), 599);
    EXPECT_EQ(out.View(), u"<" + std::u16string(598, u'z'));
    EXPECT_EQ(std::u16string(strings.FormatResourceString(6, longText.c_str())).size(), 599u);
}

TEST(LocalizedStringsTest, TrayMenuInEachLanguage) {
    LocalizedStrings strings;
    std::vector<MenuItemText> items;
    struct Case {
        uint16_t language;
        std::u16string_view checkNow, markAllRead, show, exit;
    };
    const Case cases[] = {
        {2057, u"Check Now", u"Mark All as Read", u"Show", u"Exit"},
        {1034, u"Check Now", u"Mark All as Read", u"Show", u"Exit"},  // through the chain
        {1031, u"Jetzt prüfen", u"Alle als gelesen markieren", u"Anzeigen", u"Beenden"},
        {2052, u"立即检查", u"全部标记为已读", u"显示", u"退出"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        strings.SetLanguage(c.language);
        // The same vector is used for each language. The size check after it shows that a load
        // replaces the items and does not append to them.
        ASSERT_EQ(strings.LoadMenu(kTrayMenuId, items), 1);
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0].text.View(), c.checkNow);
        EXPECT_EQ(items[1].text.View(), c.markAllRead);
        EXPECT_EQ(items[2].text.View(), c.show);
        EXPECT_EQ(items[3].text.View(), c.exit);
    }
    // A menu that does not exist gives 0 and also empties the vector, so no items of the last
    // language linger.
    EXPECT_EQ(strings.LoadMenu(113, items), 0);
    EXPECT_TRUE(items.empty());
}

// One object serves two threads. Each formats into a WideString of its own without the lock, and
// into the shared buffer with it.
TEST(LocalizedStringsTest, TwoThreadsFormatAtOnce) {
    LocalizedStrings strings;
    strings.SetLanguage(2057);
    constexpr int kRounds = 2000;
    // Plain integers are enough: only the worker changes its two counts, and the main thread reads
    // them after the join.
    int workerFaults = 0;
    int sharedFaults = 0;
    std::thread worker([&] {
        WideString out;
        for (unsigned i = 0; i < kRounds; ++i) {
            strings.FormatResourceString(out, 5, i);
            workerFaults += out.View() != U16(std::to_string(i) + " New Posts");
            // The shared buffer from a worker: held until the text is copied.
            auto lock = strings.Lock();
            WideString copy(strings.FormatResourceString(45, i));
            lock.unlock();
            sharedFaults += copy.View() != U16("every " + std::to_string(i) + " seconds");
        }
    });
    int mainFaults = 0;
    WideString out;
    for (unsigned i = 0; i < kRounds; ++i) {
        strings.FormatResourceString(out, 3, u"day", u"time");
        mainFaults += out.View() != u"Last Update: day time";
        auto lock = strings.Lock();
        // The temporary string copies the text while the lock is held, which lasts to the end of
        // the round. The worker's string says "seconds" and this one "minutes", so a mix-up
        // between the threads shows as a fault.
        mainFaults += std::u16string(strings.FormatResourceString(18, i)) !=
                      U16("every " + std::to_string(i) + " minutes");
    }
    worker.join();
    EXPECT_EQ(workerFaults, 0);
    EXPECT_EQ(sharedFaults, 0);
    EXPECT_EQ(mainFaults, 0);
}

}  // namespace
}  // namespace nimbo
