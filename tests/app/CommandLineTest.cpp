/*
 * Checks how a command line becomes options: the start options and their defaults, the feed
 * addresses among the free arguments, response files named with "@", and the joining of argv into
 * one line that splits into the same tokens again. ReadStartOptions is given whole lines that
 * begin with the program name. CommandLine is also driven directly, with options declared in the
 * test before Parse reads a whole line or ParseArguments one without the program name. The last
 * test holds the README's option table against the default in the code.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// One command line and the options it must give. A popup time of 300 is the default, so a case
// that expects it shows that the line left the time alone or named the same number.
struct StartCase {
    const char* commandLine;
    int popupSeconds;
    int startMinimized;
    int closeToTray;
};

TEST(CommandLineTest, ReadsTheStartOptions) {
    const StartCase cases[] = {
        {"nimbo", 300, 0, 0},
        {"nimbo -m", 300, 1, 0},
        {"nimbo -m feed.xml other words", 300, 1, 0},
        {"nimbo /M /c", 300, 1, 1},
        {"nimbo -t 0", 0, 0, 0},
        {"nimbo /T 300", 300, 0, 0},
        {"nimbo -t 45 -c", 45, 0, 1},
        {"nimbo -t", 300, 0, 0},      // no number leaves the default
        {"nimbo -t -m", 300, 1, 0},   // ... and the next word is still read
        {"nimbo -t300", 300, 0, 0},   // not an option name: a free argument
        {"nimbo -t 0x10", 16, 0, 0},  // read as the C library's %i
        {"nimbo -x -m", 300, 1, 0},   // an undeclared option changes nothing
        {"\"/opt/my apps/nimbo\" -m", 300, 1, 0},
        {"nimbo    -t    7   ", 7, 0, 0},
    };
    // Between them the cases show that an option may begin with "-" or "/", that its letter may
    // have either case, and that free words after an option do not disturb it.
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        StartOptions start = ReadStartOptions(U16(c.commandLine).c_str());
        EXPECT_EQ(start.popupSeconds, c.popupSeconds);
        EXPECT_EQ(start.startMinimized, c.startMinimized);
        EXPECT_EQ(start.closeToTray, c.closeToTray);
    }
}

// Feed addresses among the free arguments are kept for subscribing, in order; nothing else.
TEST(CommandLineTest, FeedAddressesAndTheTrayOption) {
    StartOptions start = ReadStartOptions(
        U16("nimbo -o -t 30 http://a.example/feed.xml feed.xml FEED:https://b.example/ /tmp/x.opml "
            "\"https://c.example/with space\" javascript:alert(1) https:// feed://d.example/rss")
            .c_str());
    EXPECT_EQ(start.trayOnlyWhileHidden, 1);
    EXPECT_EQ(start.popupSeconds, 30);
    std::vector<std::u16string> addresses;
    for (const WideString& address : start.feedAddresses)
        addresses.emplace_back(address.View());
    EXPECT_EQ(addresses, (std::vector<std::u16string>{u"http://a.example/feed.xml",
                                                      u"FEED:https://b.example/", u"feed://d.example/rss"}));
    EXPECT_EQ(ReadStartOptions(u"nimbo").trayOnlyWhileHidden, 0);

    struct Case {
        std::u16string argument;
        bool accepted;
    };
    const Case cases[] = {
        {u"https://example.org/a?b=c#d", true},
        {u"HTTP://EXAMPLE.ORG/", true},
        {u"feed:http://example.org/", true},
        {u"http:/example.org/", false},
        {u"ftp://example.org/feed", false},
        {u"file:///etc/passwd", false},
        {u"http://example.org/\n-m", false},
        {u"http://example.org/\u3000x", false},  // a Unicode blank
        {u"http://example.org/" + std::u16string(kMaxFeedAddressLength, u'a'), false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.argument.c_str()).Utf8());
        EXPECT_EQ(IsFeedAddressArgument(WideString(c.argument.c_str())), c.accepted);
    }
}

TEST(CommandLineTest, UnknownOptionsAndFreeArguments) {
    CommandLine options;
    options.Declare(u"m", CommandLine::KindSwitch, 0);
    options.Declare(u"name", CommandLine::KindText, 0);
    // Parse gives 0 because of the undeclared -x, yet it reads the whole line: -x is kept as a
    // free argument and the words after it still count. A doubled quote inside a quoted argument
    // stands for one quote, so "say ""hi""" becomes say "hi".
    EXPECT_EQ(options.Parse(u"nimbo -x plain \"two words\" \"say \"\"hi\"\"\" -name \"a b\""), 0);
    ASSERT_EQ(options.FreeArgumentCount(), 4);
    EXPECT_EQ(options.FreeArgument(0)->View(), u"-x");
    EXPECT_EQ(options.FreeArgument(1)->View(), u"plain");
    EXPECT_EQ(options.FreeArgument(2)->View(), u"two words");
    EXPECT_EQ(options.FreeArgument(3)->View(), u"say \"hi\"");
    // Option names are looked up without regard to case. The text after -name is the option's
    // value and is therefore missing from the free arguments.
    ASSERT_NE(options.OptionText(u"NAME"), nullptr);
    EXPECT_EQ(options.OptionText(u"name")->View(), u"a b");
    // A declared switch that was not given and a name never declared both read as 0, so the value
    // alone cannot tell them apart.
    EXPECT_EQ(options.OptionValue(u"m"), 0);
    EXPECT_EQ(options.OptionValue(u"missing"), 0);
}

TEST(CommandLineTest, TextOptionWithoutTokenFallsThroughToLaterDeclarations) {
    CommandLine options;
    options.Declare(u"o", CommandLine::KindText, 0);
    options.Declare(u"o", CommandLine::KindSwitch, 0);
    // Declarations of the same name are tried in order. The text option needs a token after it,
    // finds none and stays without a text; the switch declared next then takes the -o.
    EXPECT_EQ(options.ParseArguments(u"-o"), 1);
    EXPECT_EQ(options.OptionValue(u"o"), 1);
    EXPECT_EQ(options.OptionText(u"o"), nullptr);
}

TEST(CommandLineTest, HexadecimalOption) {
    CommandLine options;
    options.Declare(u"h", CommandLine::KindHex, 0);
    // The digits need no 0x in front: ff is 15 * 16 + 15 = 255.
    EXPECT_EQ(options.ParseArguments(u"-h ff"), 1);
    EXPECT_EQ(options.OptionValue(u"h"), 255);
}

TEST(CommandLineTest, ResponseFiles) {
    test::TempDir dir;
    {
        // Each stream is a temporary that is destroyed at the end of its statement, which flushes
        // and closes the file before the parser opens it.
        std::ofstream(dir / "inner.txt") << "-t 12\r\n";
        // The outer file names the inner one between two entries of its own, so -t 12 arrives
        // through two levels and "free" shows that reading goes on after the nested file.
        std::ofstream(dir / "outer.txt") << "-m\n@\"" << (dir / "inner.txt") << "\"\nfree\n";
        std::ofstream(dir / "loop.txt") << "-c\n@" << (dir / "loop.txt") << "\n";
    }
    CommandLine options;
    options.Declare(u"m", CommandLine::KindSwitch, 0);
    options.Declare(u"c", CommandLine::KindSwitch, 0);
    options.Declare(u"t", CommandLine::KindDecimal, 300);
    WideString line(u"nimbo @");
    line.AppendUtf8(dir / "outer.txt");
    EXPECT_EQ(options.Parse(line.Text()), 1);
    EXPECT_EQ(options.OptionValue(u"m"), 1);
    EXPECT_EQ(options.OptionValue(u"t"), 12);
    // The "@" arguments are replaced by what their files hold and do not count as free arguments
    // themselves.
    ASSERT_EQ(options.FreeArgumentCount(), 1);
    EXPECT_EQ(options.FreeArgument(0)->View(), u"free");

    // A missing file fails the parse; a file that names itself ends instead of recursing.
    EXPECT_EQ(options.ParseArguments(u"@/nonexistent/options.txt"), 0);
    line.Assign(u"@");
    line.AppendUtf8(dir / "loop.txt");
    EXPECT_EQ(options.ParseArguments(line.Text()), 0);
    // The switch stands before the line that names the file again, so it is set although the parse
    // as a whole gives 0.
    EXPECT_EQ(options.OptionValue(u"c"), 1);
}

// A response file in a folder whose name holds blanks arrives as one argument.
TEST(CommandLineTest, QuotedResponseFileInAFolderWithBlanks) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path() / "dir with space");
    const std::string file = dir / "dir with space/opts";
    { std::ofstream(file) << "-t 42\n-m\n"; }

    const char* argv[] = {"/usr/bin/nimbo", nullptr};
    const std::string argument = "@" + file;
    argv[1] = argument.c_str();
    // JoinArguments has to quote the whole argument, "@" included, since the path holds blanks;
    // the parser must then still see a response file and not a free argument.
    StartOptions start = ReadStartOptions(JoinArguments(2, argv).Text());
    EXPECT_EQ(start.popupSeconds, 42);
    EXPECT_EQ(start.startMinimized, 1);

    // Typed that way, or with the quotes around the path only, or inside another response file.
    const std::string nested = dir / "nested";
    { std::ofstream(nested) << "\"@" << file << "\"\n"; }
    for (const std::string& line :
         {"nimbo \"@" + file + "\"", "nimbo @\"" + file + "\"", "nimbo @" + nested}) {
        SCOPED_TRACE(line);
        CommandLine options;
        options.Declare(u"t", CommandLine::KindDecimal, 300);
        options.Declare(u"m", CommandLine::KindSwitch, 0);
        EXPECT_EQ(options.Parse(U16(line).c_str()), 1);
        EXPECT_EQ(options.OptionValue(u"t"), 42);
        EXPECT_EQ(options.FreeArgumentCount(), 0);
    }
    // A quoted argument that only contains "@" further on stays a free argument.
    CommandLine options;
    EXPECT_EQ(options.Parse(u"nimbo \"mail me@home\""), 1);
    ASSERT_EQ(options.FreeArgumentCount(), 1);
    EXPECT_EQ(options.FreeArgument(0)->View(), u"mail me@home");
}

TEST(CommandLineTest, JoinedArgumentsComeBackAsTheSameTokens) {
    const char* const arguments[] = {
        "plain",
        "two words",
        "quote\"inside",
        "",
        "\"",
        "\"\"",
        "\" leading quote",
        "trailing quote\"",
        "tab\there",
        "line\nbreak",
        "carriage\rreturn",
        "form\ffeed",
        "vertical\vtab",
        " ",
        "  blanks  ",
        "trailing ideographic space\u3000",
        "\u3000leading",
        "\u3000",
        "no-break\u00A0",
        "\u2028",
        "ends with a backslash\\",
        "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
        "last\f",
    };
    // Each one in the middle and as the last argument, where trimming would reach it.
    for (const char* argument : arguments) {
        for (bool last : {false, true}) {
            SCOPED_TRACE(testing::Message() << '"' << argument << "\" last " << last);
            std::vector<const char*> argv = {"/opt/my apps/nimbo", "first", argument};
            if (!last)
                argv.push_back("after");
            // The joined line is parsed again and must give the same tokens. An empty argument has
            // to come back as an empty token, or the ones after it would move up by one.
            WideString line = JoinArguments(static_cast<int>(argv.size()), argv.data());
            CommandLine options;
            options.Parse(line.Text());
            // The program name is no free argument, hence one less than argv holds and the shifted
            // index below. The count is asserted first because a wrong split would make that index
            // meaningless.
            ASSERT_EQ(options.FreeArgumentCount(), static_cast<int>(argv.size()) - 1) << line.Utf8();
            for (size_t i = 1; i < argv.size(); ++i)
                EXPECT_EQ(options.FreeArgument(static_cast<int>(i) - 1)->View(), U16(argv[i])) << line.Utf8();
        }
    }
}

// The README's option table says what -t does: the popup leaves after its last title, so N
// is the longest stay, and 0 keeps it until it is closed.
TEST(CommandLineTest, ReadmeDescribesThePopupTimeAsALimit) {
    std::ifstream readme(std::filesystem::path(NIMBO_SOURCE_DIR) / "README.md");
    ASSERT_TRUE(readme.is_open());
    std::string line, row;
    while (std::getline(readme, line)) {
        // rfind with position 0 only matches at the start of the line. If no line matches, row
        // stays empty and the searches below fail, so a renamed or removed row does not pass
        // unnoticed.
        if (line.rfind("| `-t N` |", 0) == 0)
            row = line;
    }
    EXPECT_NE(row.find("at most N seconds"), std::string::npos) << row;
    EXPECT_NE(row.find("after the last one"), std::string::npos) << row;
    EXPECT_NE(row.find("`-t 0`"), std::string::npos) << row;
    EXPECT_NE(row.find("until it is closed"), std::string::npos) << row;
    // The default is checked in the code and in the README's row side by side, so changing one
    // without the other fails here.
    EXPECT_EQ(ReadStartOptions(u"nimbo").popupSeconds, 300);
    EXPECT_NE(row.find("default 300"), std::string::npos) << row;
}

}  // namespace
}  // namespace nimbo
