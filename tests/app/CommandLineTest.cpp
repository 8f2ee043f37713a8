/*
 * Checks how a command line is split into tokens and matched against declared options. One table
 * drives the program's own start options; the other tests declare options on a parser, parse a
 * line and read back values, texts and free arguments. Declarations come before parsing, and their
 * order matters when a name is declared twice. Parse() takes a whole line that begins with the
 * program name, while ParseArguments() takes just what follows it.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

struct StartCase {
    const char* commandLine;
    int popupSeconds;
    int startMinimized;
    int closeToTray;
};

TEST(CommandLineTest, ReadsTheStartOptions) {
    // 300 is the default popup time, so the rows expecting 0, 45, 16 and 7 are the ones that prove
    // a number was taken. The 0 is kept as a value of its own, not read as "no number".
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
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        StartOptions start = ReadStartOptions(U16(c.commandLine).c_str());
        EXPECT_EQ(start.popupSeconds, c.popupSeconds);
        EXPECT_EQ(start.startMinimized, c.startMinimized);
        EXPECT_EQ(start.closeToTray, c.closeToTray);
    }
}

TEST(CommandLineTest, UnknownOptionsAndFreeArguments) {
    CommandLine options;
    options.Declare(u"m", CommandLine::KindSwitch, 0);
    options.Declare(u"name", CommandLine::KindText, 0);
    // The undeclared -x makes the result 0, yet it is kept as a free argument and the rest of the
    // line is still read. Inside quotes a doubled quote stands for one.
    EXPECT_EQ(options.Parse(u"nimbo -x plain \"two words\" \"say \"\"hi\"\"\" -name \"a b\""), 0);
    ASSERT_EQ(options.FreeArgumentCount(), 4);
    EXPECT_EQ(options.FreeArgument(0)->View(), u"-x");
    EXPECT_EQ(options.FreeArgument(1)->View(), u"plain");
    EXPECT_EQ(options.FreeArgument(2)->View(), u"two words");
    EXPECT_EQ(options.FreeArgument(3)->View(), u"say \"hi\"");
    ASSERT_NE(options.OptionText(u"NAME"), nullptr);
    EXPECT_EQ(options.OptionText(u"name")->View(), u"a b");
    EXPECT_EQ(options.OptionValue(u"m"), 0);
    // An undeclared name reads as 0, the same as a declared switch that was not given, so the
    // value alone cannot tell them apart.
    EXPECT_EQ(options.OptionValue(u"missing"), 0);
}

TEST(CommandLineTest, TextOptionWithoutTokenFallsThroughToLaterDeclarations) {
    CommandLine options;
    // The text declaration is tried first, finds no token after -o and passes the match on to the
    // switch declared next, which becomes 1.
    options.Declare(u"o", CommandLine::KindText, 0);
    options.Declare(u"o", CommandLine::KindSwitch, 0);
    EXPECT_EQ(options.ParseArguments(u"-o"), 1);
    EXPECT_EQ(options.OptionValue(u"o"), 1);
    EXPECT_EQ(options.OptionText(u"o"), nullptr);
}

TEST(CommandLineTest, HexadecimalOption) {
    CommandLine options;
    options.Declare(u"h", CommandLine::KindHex, 0);
    EXPECT_EQ(options.ParseArguments(u"-h ff"), 1);
    EXPECT_EQ(options.OptionValue(u"h"), 255);
}

TEST(CommandLineTest, ResponseFiles) {
    test::TempDir dir;
    {
        // Each stream is a temporary that closes at its semicolon, so the files are complete
        // before the parser opens them.
        std::ofstream(dir / "inner.txt") << "-t 12\r\n";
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
    ASSERT_EQ(options.FreeArgumentCount(), 1);
    EXPECT_EQ(options.FreeArgument(0)->View(), u"free");

    // A missing file fails the parse; a file that names itself ends instead of recursing.
    EXPECT_EQ(options.ParseArguments(u"@/nonexistent/options.txt"), 0);
    line.Assign(u"@");
    line.AppendUtf8(dir / "loop.txt");
    // The result is 0, but -c stands before the line where the file names itself and has already
    // been applied.
    EXPECT_EQ(options.ParseArguments(line.Text()), 0);
    EXPECT_EQ(options.OptionValue(u"c"), 1);
}

TEST(CommandLineTest, JoinedArgumentsComeBackAsTheSameTokens) {
    const char* argv[] = {"/usr/bin/nimbo", "plain", "two words", "quote\"inside", ""};
    // Five arguments give four free ones because the first is the program name, which Parse()
    // skips. The empty last argument survives only if the joined line marks it, for example with a
    // pair of quotes.
    WideString line = JoinArguments(5, argv);
    CommandLine options;
    options.Parse(line.Text());
    ASSERT_EQ(options.FreeArgumentCount(), 4);
    EXPECT_EQ(options.FreeArgument(0)->View(), u"plain");
    EXPECT_EQ(options.FreeArgument(1)->View(), u"two words");
    EXPECT_EQ(options.FreeArgument(2)->View(), u"quote\"inside");
    EXPECT_EQ(options.FreeArgument(3)->View(), u"");
}

}  // namespace
}  // namespace nimbo
