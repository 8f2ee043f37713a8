#include "app/CommandLine.h"

#include <unicode/uchar.h>

#include "foundation/Ascii.h"
#include "foundation/FileHandle.h"

namespace nimbo {
namespace {

// Response files may name further response files; a file that names itself must not
// recurse without end.
constexpr int kMaxResponseDepth = 16;

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

const char16_t* SkipBlanks(const char16_t* p) {
    while (*p && IsBlank(*p))
        ++p;
    return p;
}

// The word after an option character: up to the next blank; a word that starts with a
// quote runs to the next quote that is not preceded by a backslash.
const char16_t* WordEnd(const char16_t* p) {
    if (*p == u'"') {
        const char16_t* q = p + 1;
        while (*q && !(*q == u'"' && q[-1] != u'\\'))
            ++q;
        if (*q)
            ++q;
        while (*q && !IsBlank(*q))
            ++q;
        return q;
    }
    while (*p && !IsBlank(*p))
        ++p;
    return p;
}

// A token: leading blanks skipped; it ends at a blank outside quotes; a quote toggles
// quoting except a doubled one, which stands for one quote character.
const char16_t* TokenEnd(const char16_t* p) {
    bool quoted = false;
    while (*p) {
        if (*p == u'"') {
            if (p[1] == u'"') {
                p += 2;
                continue;
            }
            quoted = !quoted;
        } else if (!quoted && IsBlank(*p)) {
            break;
        }
        ++p;
    }
    return p;
}

// Surrounding quotes removed, then every doubled quote becomes one.
void CleanToken(WideString& token) {
    StripQuotes(token.Buffer());
    token.SetLength(TextLength(token.Buffer()));
    token.Replace(u"\"\"", u"\"", true);
}

// Reads a number as the C library's "%i" (base from the prefix) or "%x" does; false when
// no digit could be read. Overflow wraps like the 64-bit conversion.
bool ReadNumber(const char16_t* p, bool hex, int64_t* out) {
    p = SkipBlanks(p);
    bool negative = false;
    if (*p == u'+' || *p == u'-') {
        negative = *p == u'-';
        ++p;
    }
    int base = hex ? 16 : 10;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && HexDigitValue(p[2]) >= 0) {
        base = 16;
        p += 2;
    } else if (!hex && p[0] == u'0') {
        base = 8;
    }
    uint64_t value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int d = HexDigitValue(*p);
        if (d < 0 || d >= base)
            break;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (digits == 0)
        return false;
    *out = static_cast<int64_t>(negative ? 0 - value : value);
    return true;
}

}  // namespace

void CommandLine::Declare(const char16_t* name, int32_t kind, int64_t defaultValue, const char16_t* help) {
    auto* option = new CommandLineOption;
    option->kind = kind;
    option->name.Assign(name);
    option->help.Assign(help);
    option->value = defaultValue;
    options_.Append(option);
}

int CommandLine::Parse(const char16_t* commandLine) {
    if (!commandLine)
        return 1;
    return ParseText(SkipFirstArgument(commandLine), 0);
}

int CommandLine::ParseArguments(const char16_t* arguments) {
    if (!arguments)
        return 1;
    return ParseText(arguments, 0);
}

void CommandLine::AddFreeArgument(const char16_t* text, int count) {
    auto* argument = new CommandLineOption;
    argument->kind = KindFree;
    argument->text.Assign(text, count);
    CleanToken(argument->text);
    options_.Append(argument);
}

int CommandLine::ParseText(const char16_t* input, int depth) {
    WideString text(input);
    text.Trim();
    int result = 1;
    const char16_t* p = text.Buffer();
    while (*p) {
        if (IsBlank(*p)) {
            ++p;
            continue;
        }
        if (*p == u'-' || *p == u'/') {
            const char16_t* wordStart = p + 1;
            const char16_t* wordEnd = WordEnd(wordStart);
            WideString word(wordStart, static_cast<int>(wordEnd - wordStart));
            StripQuotes(word.Buffer());
            word.SetLength(TextLength(word.Buffer()));
            bool matched = false;
            SharedLock lock(options_);
            for (CommandLineOption* o = options_.First(); o && !matched; o = options_.Next(o)) {
                if (o->kind == KindFree || o->name.IsEmpty() || word.CompareNoCase(o->name.Text()) != 0)
                    continue;
                switch (o->kind) {
                    case KindDecimal:
                    case KindHex: {
                        matched = true;
                        const char16_t* numberStart = SkipBlanks(wordEnd);
                        int64_t value = 0;
                        // A missing number leaves the default and the next word to the parser,
                        // so "-t -m" still reads m.
                        if (ReadNumber(numberStart, o->kind == KindHex, &value)) {
                            o->value = value;
                            p = WordEnd(numberStart);
                        } else {
                            p = wordEnd;
                        }
                        break;
                    }
                    case KindSwitch:
                        matched = true;
                        o->value = 1;
                        p = wordStart + o->name.Length();
                        break;
                    case KindText: {
                        const char16_t* tokenStart = SkipBlanks(wordEnd);
                        if (!*tokenStart)
                            break;  // no token: later declarations may still match
                        const char16_t* tokenEnd = TokenEnd(tokenStart);
                        o->text.Assign(tokenStart, static_cast<int>(tokenEnd - tokenStart));
                        CleanToken(o->text);
                        o->value = 1;
                        matched = true;
                        p = tokenEnd;
                        break;
                    }
                    default:
                        break;
                }
            }
            lock.Release();
            if (!matched) {
                result = 0;
                AddFreeArgument(p, static_cast<int>(wordEnd - p));
                p = wordEnd;
            }
            continue;
        }
        if (*p == u'@') {
            const char16_t* tokenStart = SkipBlanks(p + 1);
            const char16_t* tokenEnd = TokenEnd(tokenStart);
            WideString path(tokenStart, static_cast<int>(tokenEnd - tokenStart));
            CleanToken(path);
            if (!ReadResponseFile(path, depth + 1))
                result = 0;
            p = tokenEnd;
            continue;
        }
        const char16_t* tokenEnd = TokenEnd(p);
        WideString token(p, static_cast<int>(tokenEnd - p));
        CleanToken(token);
        // A response file in a folder with blanks comes quoted as a whole ("@/my dir/opts"),
        // which is how a shell hands over the argument @"/my dir/opts" as well.
        if (*p == u'"' && token.GetAt(0) == u'@') {
            WideString path(SkipBlanks(token.Text() + 1));
            if (!ReadResponseFile(path, depth + 1))
                result = 0;
        } else {
            AddFreeArgument(p, static_cast<int>(tokenEnd - p));
        }
        p = tokenEnd;
    }
    return result;
}

int CommandLine::ReadResponseFile(const WideString& path, int depth) {
    if (path.IsEmpty() || depth > kMaxResponseDepth)
        return 0;
    FileHandle file;
    if (!file.Open(path.Text(), 0))
        return 0;
    int result = 1;
    WideString bytes;
    WideString line;
    while (file.ReadLine(bytes, false, u'"')) {
        // Response files are text in the user's charset.
        const char* raw = bytes.ToBytes();
        line.AssignAnsi(raw ? raw : "", -1, kCodePageAnsi);
        if (!ParseText(line.Text(), depth))
            result = 0;
    }
    return result;
}

int64_t CommandLine::OptionValue(const char16_t* name) {
    SharedLock lock(options_);
    for (CommandLineOption* o = options_.First(); o; o = options_.Next(o)) {
        if (o->kind <= KindSwitch && o->name.CompareNoCase(name) == 0 && !o->name.IsEmpty())
            return o->value;
    }
    return 0;
}

const WideString* CommandLine::OptionText(const char16_t* name) {
    SharedLock lock(options_);
    for (CommandLineOption* o = options_.First(); o; o = options_.Next(o)) {
        if (o->kind == KindText && o->value && o->name.CompareNoCase(name) == 0 && !o->name.IsEmpty()) {
            return &o->text;
        }
    }
    return nullptr;
}

int CommandLine::FreeArgumentCount() {
    SharedLock lock(options_);
    int count = 0;
    for (CommandLineOption* o = options_.First(); o; o = options_.Next(o))
        count += o->kind == KindFree;
    return count;
}

const WideString* CommandLine::FreeArgument(int index) {
    SharedLock lock(options_);
    for (CommandLineOption* o = options_.First(); o; o = options_.Next(o)) {
        if (o->kind == KindFree && index-- == 0)
            return &o->text;
    }
    return nullptr;
}

WideString JoinArguments(int argc, const char* const* argv) {
    WideString line;
    WideString argument;
    for (int i = 0; i < argc; ++i) {
        argument.AssignAnsi(argv[i], -1, kCodePageAnsi);
        // Quoted: whatever the parser splits tokens at (blanks, line breaks) or trims from
        // the whole line (every Unicode space, such as a form feed or U+3000).
        bool needsQuotes = argument.IsEmpty();
        for (char16_t unit : argument.View())
            needsQuotes = needsQuotes || unit == u'"' || IsBlank(unit) || u_isspace(unit);
        if (i > 0)
            line.AppendChar(u' ');
        if (!needsQuotes) {
            line.Append(argument);
            continue;
        }
        argument.Replace(u"\"", u"\"\"");
        line.AppendChar(u'"');
        line.Append(argument);
        line.AppendChar(u'"');
    }
    return line;
}

StartOptions ReadStartOptions(const char16_t* commandLine) {
    CommandLine options;
    options.Declare(u"m", CommandLine::KindSwitch, 0);
    options.Declare(u"c", CommandLine::KindSwitch, 0);
    options.Declare(u"t", CommandLine::KindDecimal, 300);
    options.Declare(u"o", CommandLine::KindSwitch, 0);
    options.Parse(commandLine);
    StartOptions start;
    start.popupSeconds = static_cast<int32_t>(options.OptionValue(u"t"));
    start.startMinimized = options.OptionValue(u"m") == 1 ? 1 : 0;
    start.closeToTray = static_cast<int32_t>(options.OptionValue(u"c"));
    start.trayOnlyWhileHidden = options.OptionValue(u"o") == 1 ? 1 : 0;
    for (int i = 0, n = options.FreeArgumentCount(); i < n; ++i) {
        const WideString* argument = options.FreeArgument(i);
        if (argument && IsFeedAddressArgument(*argument))
            start.feedAddresses.push_back(*argument);
    }
    return start;
}

bool IsFeedAddressArgument(const WideString& argument) {
    const int length = argument.Length();
    if (length == 0 || length > kMaxFeedAddressLength)
        return false;
    for (char16_t unit : argument.View()) {
        if (unit <= 0x20 || unit == 0x7F || u_isspace(unit))
            return false;
    }
    // Something must follow the scheme.
    std::u16string_view text = argument.View();
    for (std::u16string_view scheme : {u"http://", u"https://", u"feed:"}) {
        if (text.size() > scheme.size() && StartsWithNoCase(text, scheme))
            return true;
    }
    return false;
}

}  // namespace nimbo
