/*
 * Runs a single feed refresh from the command line and renders the outcome as one JSON object.
 * RunInspectFeed parses the arguments and hands the options to InspectFeed, which refreshes a Feed
 * living on its own stack, lets the formatter rewrite the values if asked, and has FeedToJson
 * serialize what is left. The object goes to standard output and messages go to standard error. A
 * refresh that did not parse still prints its object; only the exit status differs.
 */
#include "feeds/InspectFeed.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "feeds/Favicon.h"
#include "feeds/FeedParser.h"
#include "foundation/Ascii.h"
#include "foundation/DateTime.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"

namespace nimbo {

namespace {

constexpr const char* kUsage =
    "usage: nimbo --inspect-feed LOCATION [--read-crc HEX] [--newest-crc HEX] [--favicon] [--as-shown]\n";

// Takes one to eight hex digits after an optional 0x, so the shifts cannot push a digit out of 32
// bits. "0x1F" gives 1, then 1 * 16 + 15 = 31; "0x" alone has no digits left and is refused. out
// is written only on success.
bool ParseHex32(const char* text, uint32_t& out) {
    if (!text)
        return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    size_t length = std::strlen(text);
    if (length == 0 || length > 8)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        const int digit = HexDigitValue(static_cast<unsigned char>(c));
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    out = value;
    return true;
}

// The code must be at most 0x10FFFF and no surrogate; nothing here checks that, JsonString sees to
// it. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Six characters and the terminator fit the buffer because the mask holds the number to four
// digits.
void AppendUnitEscape(std::string& out, uint32_t unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", unit & 0xFFFF);
    out += escape;
}

// The value is quoted because JSON has no hexadecimal numbers.
std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return std::string("\"") + text + "\"";
}

// Returns a finished JSON token: a quoted string, or a bare null for a zero date or one that
// cannot be split into fields.
std::string IsoDate(uint64_t date) {
    SystemTime fields{};
    if (date == 0 || !FileTimeToFields(date, &fields))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "\"%04u-%02u-%02uT%02u:%02u:%02uZ\"", fields.year, fields.month,
                  fields.day, fields.hour, fields.minute, fields.second);
    return text;
}

// json goes in verbatim, so it must already be valid JSON, and name is not escaped either. The
// caller keeps one first flag per object; it is cleared here, so the comma comes before each later
// field.
void AppendField(std::string& out, const char* name, const std::string& json, bool& first) {
    if (!first)
        out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    out += json;
}

}  // namespace

std::string JsonString(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        // The continue statements move on to the next unit of the text, while the default's break
        // leaves only the switch and reaches the range tests below.
        switch (unit) {
            case u'"':
                out += "\\\"";
                continue;
            case u'\\':
                out += "\\\\";
                continue;
            case u'\n':
                out += "\\n";
                continue;
            case u'\r':
                out += "\\r";
                continue;
            case u'\t':
                out += "\\t";
                continue;
            case u'\b':
                out += "\\b";
                continue;
            case u'\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (unit < 0x20 || unit == 0x7F) {
            AppendUnitEscape(out, unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            uint32_t code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            AppendUtf8(out, code);
            // The low half is used up here; otherwise the next round would write it again as a
            // lone one.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUnitEscape(out, unit);  // a lone half: not representable in UTF-8
        } else if (unit == 0x2028 || unit == 0x2029) {
            AppendUnitEscape(out, unit);  // line separators break naive script readers
        } else {
            AppendUtf8(out, unit);
        }
    }
    out += '"';
    return out;
}

std::string FeedToJson(const Feed& feed, int32_t newCount) {
    std::string out = "{";
    bool first = true;
    AppendField(out, "title", JsonString(feed.Title().View()), first);
    AppendField(out, "link", JsonString(feed.Link().View()), first);
    AppendField(out, "imageUrl", JsonString(feed.ImageUrl().View()), first);
    AppendField(out, "iconUrl", JsonString(feed.IconUrl().View()), first);
    AppendField(out, "loaded", std::to_string(feed.loaded), first);
    AppendField(out, "unreadCount", std::to_string(feed.unreadCount), first);
    AppendField(out, "newestCrc", Hex32(feed.newestCrc), first);
    AppendField(out, "newCount", std::to_string(newCount), first);
    // The summary is widened to UTF-16 so that it passes through the same escaping as the feed's
    // own text. An empty summary becomes null.
    const std::string error = FeedOutcomeSummary(feed.Outcome());
    WideString errorText;
    errorText.AssignUtf8(error);
    AppendField(out, "error", error.empty() ? std::string("null") : JsonString(errorText.View()), first);
    // A document that was not well-formed and was read in recovery mode.
    AppendField(out, "recovered", feed.Outcome().recovered ? "true" : "false", first);
    std::string posts = "[";
    // The cast lets a const feed's list be locked and walked; the loop only reads the posts.
    auto& list = const_cast<PostList&>(feed.posts);
    SharedLock hold(list);
    for (const PostEntry* entry = list.First(); entry; entry = PostList::Next(entry)) {
        const Post* post = entry->post.get();
        // More than the opening bracket means that a post has already been written.
        if (posts.size() > 1)
            posts += ',';
        posts += '{';
        bool firstField = true;
        AppendField(posts, "crc", Hex32(post->crc), firstField);
        AppendField(posts, "title", JsonString(post->title.View()), firstField);
        AppendField(posts, "link", JsonString(post->link.View()), firstField);
        AppendField(posts, "dateText", JsonString(post->dateText.View()), firstField);
        AppendField(posts, "date", IsoDate(post->date), firstField);
        AppendField(posts, "enclosureUrl", JsonString(post->enclosureUrl.View()), firstField);
        AppendField(posts, "text", JsonString(post->text.View()), firstField);
        posts += '}';
    }
    // From here on only local strings are used, so the lock need not be held any longer.
    hold.Release();
    posts += ']';
    AppendField(out, "posts", posts, first);
    out += '}';
    return out;
}

// out is reset once the location is accepted and then filled option by option, so after a return
// of 0 it may be partly set and must not be used.
int ParseInspectArguments(int argc, char** argv, InspectOptions& out) {
    if (argc < 3 || !argv || !argv[1] || std::strcmp(argv[1], "--inspect-feed") != 0)
        return 0;
    // A location starting with two dashes is refused, so an option given in its place is not taken
    // for one.
    if (!argv[2] || !*argv[2] || (argv[2][0] == '-' && argv[2][1] == '-'))
        return 0;
    out = InspectOptions();
    out.location.AssignUtf8(argv[2]);
    // A mark of 0 is valid and equals the default, so the values themselves cannot tell whether an
    // option was already given. A repeated option falls through to the final else and is refused.
    bool readSeen = false, newestSeen = false;
    for (int i = 3; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg)
            return 0;
        if (std::strcmp(arg, "--favicon") == 0 && !out.favicon) {
            out.favicon = true;
        } else if (std::strcmp(arg, "--as-shown") == 0 && !out.asShown) {
            out.asShown = true;
        } else if (std::strcmp(arg, "--read-crc") == 0 && !readSeen && i + 1 < argc) {
            // The i + 1 < argc test above keeps this step inside the array, and the loop then
            // continues after the value.
            if (!ParseHex32(argv[++i], out.readCrc))
                return 0;
            readSeen = true;
        } else if (std::strcmp(arg, "--newest-crc") == 0 && !newestSeen && i + 1 < argc) {
            if (!ParseHex32(argv[++i], out.newestCrc))
                return 0;
            newestSeen = true;
        } else {
            return 0;
        }
    }
    return 1;
}

int InspectFeed(const InspectOptions& options, std::string& json, ShownValuesFormatter asShown) {
    Feed feed;
    feed.SetUrl(options.location);
    feed.readCrc = options.readCrc;
    feed.newestCrc = options.newestCrc;

    AppState state;  // defaults only: nothing is read from or written to the settings
    LocalizedStrings strings;
    HttpClient client;
    RefreshContext context;
    // The context points at locals of this function, so it must not outlive the call.
    context.httpClient = &client;
    context.state = &state;
    context.strings = &strings;
    // Icons cost extra requests to the site: only when asked for.
    if (options.favicon) {
        context.discoverFavicon = [](Feed& target, const WideString& documentIcon) {
            DiscoverFavicon(target, documentIcon);
        };
    }

    WideString cells;
    int32_t newCount = 0;
    RefreshResult result = RefreshFeed(feed, cells, nullptr, newCount, context);
    // This has to sit between the refresh, which supplies the values, and FeedToJson, which prints
    // them.
    if (options.asShown && asShown)
        asShown(feed);
    json = FeedToJson(feed, newCount);
    return result == RefreshResult::Parsed ? kInspectParsed : kInspectNotParsed;
}

int RunInspectFeed(int argc, char** argv, ShownValuesFormatter asShown) {
    InspectOptions options;
    if (!ParseInspectArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return kInspectBadArguments;
    }
    // Checked before InspectFeed runs, because that function skips a missing formatter silently
    // and would print the values unrewritten.
    if (options.asShown && !asShown) {
        std::fputs("nimbo: --as-shown is not available in this build\n", stderr);
        return kInspectBadArguments;
    }
    std::string json;
    int status = InspectFeed(options, json, asShown);
    json += '\n';
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace nimbo
