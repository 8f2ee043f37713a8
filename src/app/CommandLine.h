#pragma once

#include <cstdint>
#include <vector>

#include "foundation/SyncList.h"
#include "foundation/WideString.h"

namespace nimbo {

// One declared option, or one free argument (kind 4) holding its text.
struct CommandLineOption : ListElement {
    int32_t kind = 0;
    WideString name;
    WideString help;
    int64_t value = 0;
    WideString text;  // the token of a text option or a free argument
};

// The program's options: declared by name and kind, then read from a command line in the
// platform's single-string form ("-t 300", "/T 300", quoted tokens, "@file" response files).
class CommandLine {
public:
    static constexpr int32_t KindDecimal = 0;
    static constexpr int32_t KindHex = 1;
    static constexpr int32_t KindSwitch = 2;
    static constexpr int32_t KindText = 3;
    static constexpr int32_t KindFree = 4;

    void Declare(const char16_t* name, int32_t kind, int64_t defaultValue, const char16_t* help = nullptr);
    // The whole process command line; the program's own path (its first argument) is skipped.
    // Returns 0 when some option was not recognised or a response file could not be opened.
    int Parse(const char16_t* commandLine);
    // The same without skipping a first argument (the lines of a response file).
    int ParseArguments(const char16_t* arguments);

    // Value of the first option of kind 0, 1 or 2 with that name (ASCII case-insensitive); 0 when none.
    int64_t OptionValue(const char16_t* name);
    // Text of the first text option with that name; nullptr when none or not given.
    const WideString* OptionText(const char16_t* name);
    // Free arguments in order of appearance.
    int FreeArgumentCount();
    const WideString* FreeArgument(int index);

    TypedList<CommandLineOption>& Options() { return options_; }

private:
    int ParseText(const char16_t* text, int depth);
    int ReadResponseFile(const WideString& path, int depth);
    void AddFreeArgument(const char16_t* text, int count);

    TypedList<CommandLineOption> options_;
};

// Joins argv into one command line in the platform's quoting form, so that each argument
// comes back as one token: blanks and quotes inside an argument are quoted and doubled.
WideString JoinArguments(int argc, const char* const* argv);

// What the program takes from its command line at start.
struct StartOptions {
    int32_t popupSeconds = 300;
    int32_t startMinimized = 0;
    int32_t closeToTray = 0;
    // -o: the tray icon only while the window is hidden; otherwise it stays while the window
    // is shown too, where the desktop has a tray.
    int32_t trayOnlyWhileHidden = 0;
    // The free arguments that are feed addresses (IsFeedAddressArgument), in order: they are
    // subscribed once the program runs.
    std::vector<WideString> feedAddresses;
};

// Declares m, c, t and o, parses the command line and fills the start options.
StartOptions ReadStartOptions(const char16_t* commandLine);

// A free argument the program subscribes: an http or https URL, or a "feed:" address, with
// no blank or control character, at most kMaxFeedAddressLength units. Anything else (a
// path, a number, an option's value) is left alone.
constexpr int kMaxFeedAddressLength = 2048;
bool IsFeedAddressArgument(const WideString& argument);

}  // namespace nimbo
