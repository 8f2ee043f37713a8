#include "views/PostExport.h"

#include <fcntl.h>
#include <glib.h>
#include <gumbo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Ascii.h"
#include "foundation/BuildConfig.h"
#include "foundation/Escaping.h"
#include "foundation/FileSystem.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "sanitizer/Sanitizer.h"
#include "views/DetailsPage.h"
#include "views/PageTemplate.h"

namespace nimbo {

namespace {

bool IsForbiddenInFileName(char16_t unit) {
    switch (unit) {
        case u'<':
        case u'>':
        case u'/':
        case u'\\':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'|':
        case 0x7F:
            return true;
        default:
            return unit < 0x20;
    }
}

// The host of the maker's web site ("https://www.example.org/" gives "www.example.org").
WideString WebSiteHost() {
    std::string_view site(NIMBO_WEBSITE);
    size_t start = site.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = site.find_first_of("/?#", start);
    WideString host;
    host.AssignUtf8(site.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    return host;
}

const Post* PostAt(Feed& feed, int i) {
    const PostEntry* entry = feed.posts.First();
    for (int n = 0; entry && n < i; ++n)
        entry = PostList::Next(entry);
    return entry ? entry->post.get() : nullptr;
}

struct GumboOutputDeleter {
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using GumboTree = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

// No list of parse errors is kept: each one would hold a copy of the open elements, which
// for hostile markup costs far more than the markup itself.
GumboTree ParseHtml(const std::string& html, bool fragment) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    if (fragment) {
        options.fragment_context = GUMBO_TAG_BODY;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    return GumboTree(gumbo_parse_with_options(&options, html.data(), html.size()));
}

// --- Plain text ---

// A mail body is cut long before the text of this much markup ends. The cap also bounds what
// hostile markup can cost: the parser's scope checks make deeply nested elements quadratic.
constexpr size_t kMaxPlainTextInput = 64 * 1024;

// Collects text with the white space a browser would show: runs of blanks become one, and
// line breaks asked for between blocks are written only between two pieces of text.
class PlainTextWriter {
public:
    void Text(std::string_view text, bool preformatted) {
        for (char c : text) {
            if (preformatted) {
                if (c == '\r')
                    continue;
                if (c == '\n') {
                    Flush();
                    out_.push_back('\n');
                    continue;
                }
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                space_ = true;
                continue;
            }
            Flush();
            out_.push_back(c);
        }
    }
    // lines 1: the next text starts a line of its own; 2: a blank line comes before it.
    void Break(int lines) {
        breaks_ = std::max(breaks_, lines);
        space_ = false;
    }
    // A br: each one adds a line, up to one blank line.
    void LineBreak() {
        breaks_ = std::min(breaks_ + 1, 2);
        space_ = false;
    }
    void Space() { space_ = true; }
    const std::string& Result() const { return out_; }

private:
    void Flush() {
        if (!out_.empty() && breaks_ > 0) {
            while (!out_.empty() && out_.back() == ' ')
                out_.pop_back();
            int written = 0;
            for (size_t i = out_.size(); i > 0 && out_[i - 1] == '\n' && written < breaks_; --i)
                ++written;
            out_.append(static_cast<size_t>(breaks_ - written), '\n');
        } else if (!out_.empty() && space_ && out_.back() != '\n' && out_.back() != ' ') {
            out_.push_back(' ');
        }
        breaks_ = 0;
        space_ = false;
    }

    std::string out_;
    int breaks_ = 0;
    bool space_ = false;
};

// How an element sets its content apart: 0 not at all, 1 on lines of its own, 2 with blank
// lines around it; -1 when it gives no text.
int BlockKind(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_NOFRAMES:
        case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH:
        case GUMBO_TAG_SELECT:
            return -1;
        case GUMBO_TAG_P:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_LISTING:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_DETAILS:
            return 2;
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_TEXTAREA:
        case GUMBO_TAG_BODY:
            return 1;
        default:
            return 0;
    }
}

bool KeepsWhiteSpace(GumboTag tag) {
    return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_PLAINTEXT ||
           tag == GUMBO_TAG_TEXTAREA;
}

// The walk keeps its own stack: feed markup may nest deeper than the thread's stack would.
void WritePlainText(const GumboNode* root, PlainTextWriter& out) {
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;  // the child to visit next
        int kind = 0;
        bool keepsWhiteSpace = false;
        int items = 0;  // the list items seen so far, for numbering
    };
    std::vector<Frame> stack;
    int preformatted = 0;
    auto enter = [&](const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA ||
            node->type == GUMBO_NODE_WHITESPACE) {
            out.Text(node->v.text.text, preformatted > 0);
            return;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT)
            return;
        Frame frame{node};
        if (node->type == GUMBO_NODE_ELEMENT) {
            GumboTag tag = node->v.element.tag;
            if (node->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
                return;  // svg and math content
            frame.kind = BlockKind(tag);
            if (frame.kind < 0)
                return;
            if (frame.kind > 0)
                out.Break(frame.kind);
            if (tag == GUMBO_TAG_BR) {
                out.LineBreak();
            } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
                out.Space();
            } else if (tag == GUMBO_TAG_LI && !stack.empty()) {
                Frame& list = stack.back();
                const GumboNode* parent = list.node;
                bool ordered = parent->type == GUMBO_NODE_ELEMENT && parent->v.element.tag == GUMBO_TAG_OL;
                std::string marker = ordered ? std::to_string(++list.items) + ". " : "- ";
                out.Text(marker, true);
            }
            frame.keepsWhiteSpace = KeepsWhiteSpace(tag);
            preformatted += frame.keepsWhiteSpace ? 1 : 0;
        }
        stack.push_back(frame);
    };
    enter(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& children = top.node->type == GUMBO_NODE_DOCUMENT ? top.node->v.document.children
                                                                            : top.node->v.element.children;
        if (top.next < children.length) {
            const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
            enter(child);
            continue;
        }
        if (top.kind > 0)
            out.Break(top.kind);
        preformatted -= top.keepsWhiteSpace ? 1 : 0;
        stack.pop_back();
    }
}

// Where an escaped text may be cut at most at limit without splitting an escape, the escapes
// of one UTF-8 character, or a line break's %0D%0A.
size_t EscapedCutPosition(std::string_view text, size_t limit) {
    auto byteAt = [&text](size_t pos) -> int {
        if (pos + 3 > text.size() || text[pos] != '%')
            return -1;
        int hi = HexDigitValue(static_cast<unsigned char>(text[pos + 1]));
        int lo = HexDigitValue(static_cast<unsigned char>(text[pos + 2]));
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    };
    size_t cut = std::min(limit, text.size());
    if (cut >= 1 && text[cut - 1] == '%')
        cut -= 1;
    else if (cut >= 2 && text[cut - 2] == '%')
        cut -= 2;
    // Step back over continuation bytes to the character's first byte.
    size_t lead = cut;
    int continuations = 0;
    while (lead >= 3) {
        int byte = byteAt(lead - 3);
        if (byte < 0x80 || byte > 0xBF)
            break;
        lead -= 3;
        ++continuations;
    }
    if (lead >= 3) {
        int first = byteAt(lead - 3);
        if (first >= 0xC0) {
            int length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
            if (continuations + 1 < length)
                return lead - 3;  // the character would be cut: leave it out whole
        }
    }
    if (cut >= 3 && byteAt(cut - 3) == '\r')
        cut -= 3;
    return cut;
}

// Appends field to url, cut to room characters and marked when it does not fit.
void AppendMailField(std::string& url, const std::string& field, size_t room) {
    if (field.size() <= room) {
        url += field;
        return;
    }
    url.append(field, 0, EscapedCutPosition(field, room));
    url += PercentEncodeQueryValue(WideString(kMailCutMarker).Utf8());
}

// Every line break (LF, CR LF or a lone CR) as CR LF, as mail text has them.
std::string MailLines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out += "\r\n";
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

WideString PrintPagePrefix() {
    WideString prefix(u"<html><head><title>");
    WideString title(kProgramCaption);
    title.Append(u" [");
    title.Append(WebSiteHost());
    title.Append(u"]");
    prefix.Append(EscapeAttributeText(title.Text()));
    prefix.Append(u"</title></head><body>");
    return prefix;
}

int BuildPrintPage(PageContext& context, int i, WideString& output) {
    if (!context.feeds || !context.state || !context.strings || i < 0)
        return 0;
    FeedList& feeds = *context.feeds;
    const AppState& state = *context.state;
    WideString entry;
    if (!LoadPageTemplate(kTemplateDetailsEntry, entry))
        return 0;
    WideString entryTemplate = PrintPagePrefix();
    entryTemplate.Append(entry);
    entryTemplate.Append(kPrintPageSuffix);
    SharedLock lock(feeds);
    Feed* feed = state.selectedUrl.IsEmpty() ? nullptr : feeds.FindFeed(state.selectedUrl.Text());
    if (feed && feed->loaded)
        BuildDetailsEntries(DetailsMode::Text, entryTemplate, output, *feed, i, state, *context.strings);
    return output.IsEmpty() ? 0 : 1;
}

int BuildMailMessage(PageContext& context, int i, MailMessage& out) {
    if (!context.feeds || !context.state || i < 0)
        return 0;
    FeedList& feeds = *context.feeds;
    const AppState& state = *context.state;
    SharedLock lock(feeds);
    Feed* feed = state.selectedUrl.IsEmpty() ? nullptr : feeds.FindFeed(state.selectedUrl.Text());
    if (!feed || !feed->loaded)
        return 0;
    SharedLock holdPosts(feed->posts);
    const Post* post = PostAt(*feed, i);
    if (!post)
        return 0;
    // The mail program shows text, not markup: every value is read as the page would show it.
    WideString subject = PlainTextOfHtml(post->title.Text());
    subject.Replace(u"\n", u" ");
    out.subject = subject;
    WideString body;
    for (const WideString& part : {PlainTextOfHtml(post->dateText.Text()),
                                   PlainTextOfHtml(post->Body().Text()), WideString(post->link)}) {
        if (part.IsEmpty())
            continue;
        if (!body.IsEmpty())
            body.Append(u"\n\n");
        body.Append(part);
    }
    out.body = body;
    return 1;
}

void ReplaceForbiddenFileNameCharacters(WideString& name) {
    char16_t* buffer = name.Buffer();
    // Goes by the length and not by a terminating zero, so an embedded zero is replaced too. Each
    // unit is replaced by one unit, which keeps the length valid.
    for (int i = 0; i < name.Length(); ++i) {
        if (IsForbiddenInFileName(buffer[i]))
            buffer[i] = u'_';
    }
}

WideString DefaultSaveFileName(const char16_t* title) {
    WideString name(title ? title : u"");
    ReplaceForbiddenFileNameCharacters(name);
    name.Append(u".html");
    return name;
}

WideString ImageFileName(const char16_t* url) {
    WideString part(FileNamePart(url ? url : u""));
    // Decode to bytes first: a browser escapes a name's UTF-8 bytes one by one. A "%00"
    // stays as written, so the name cannot be cut short.
    std::string bytes = part.Utf8();
    std::string decoded = PercentDecodeBytes(bytes);
    WideString name;
    if (!decoded.empty()) {
        if (g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr))
            name.AssignUtf8(decoded);
        else
            name.AssignBytes(decoded.data(), static_cast<int>(decoded.size()));  // one unit per byte
    }
    // Follows the decoding so that a "/" written as "%2F" is caught: "a%2Fb.png" ends as
    // "a_b.png". The test for "." and ".." also needs the decoded name, since "%2E%2E" becomes
    // ".." only then.
    ReplaceForbiddenFileNameCharacters(name);
    if (name.IsEmpty() || name == u"." || name == u"..")
        name = u"_";
    return name;
}

WideString NumberedFileName(const WideString& name, int n) {
    std::u16string text(name.View());
    size_t dot = text.rfind(u'.');
    if (dot == 0 || dot == std::u16string::npos)
        dot = text.size();  // ".profile" and "README" have no extension to keep
    std::string number = "_" + std::to_string(n);
    text.insert(dot, std::u16string(number.begin(), number.end()));
    return WideString(text.c_str());
}

WideString ImageReference(const char16_t* savedBaseName, const char16_t* imageName) {
    WideString reference(savedBaseName ? savedBaseName : u"");
    reference.Append(u"_files/");
    reference.Append(imageName ? imageName : u"");
    // "#" and "?" would end the path part when the browser reads the reference back.
    reference.Replace(u"%", u"%25");
    // This and the next step add a "%" of their own, so they come after the "%" step; the other
    // way round "a#b" would end as "a%2523b" and not "a%23b".
    reference.Replace(u"#", u"%23");
    reference.Replace(u"?", u"%3F");
    return reference;
}

WideString SaveBasePath(const char16_t* path) {
    WideString base(path ? path : u"");
    // Points into base's own text, so its distance from the start is the length to keep: 7 for
    // "/a/news.html". Without an extension the path stays whole.
    const char16_t* extension = ExtensionPart(base.Text());
    if (extension)
        base.Truncate(static_cast<int>(extension - base.Text()));
    return base;
}

WideString PlainTextOfHtml(const char16_t* html) {
    if (!html || !*html)
        return WideString();
    std::string markup = WideString(html).Utf8();
    if (markup.size() > kMaxPlainTextInput) {
        size_t cut = kMaxPlainTextInput;
        while (cut > 0 && (static_cast<unsigned char>(markup[cut]) & 0xC0) == 0x80)
            --cut;
        markup.resize(cut);
    }
    GumboTree tree = ParseHtml(markup, true);
    PlainTextWriter writer;
    if (tree)
        WritePlainText(tree->root, writer);
    WideString text;
    text.AssignUtf8(writer.Result());
    return text;
}

WideString MailUrl(const WideString& subject, const WideString& body) {
    std::string url = WideString(kMailUrlPrefix).Utf8();
    if (!subject.IsEmpty()) {
        url += "subject=";
        AppendMailField(url, PercentEncodeQueryValue(subject.Utf8()), kMailSubjectLimit);
        url += '&';
    }
    url += "body=";
    size_t room = url.size() < static_cast<size_t>(kMailUrlLimit) ? kMailUrlLimit - url.size() : 0;
    AppendMailField(url, PercentEncodeQueryValue(MailLines(body.Utf8())), room);
    WideString result;
    result.AssignUtf8(url);
    return result;
}

int Print(CommandContext& context, int i) {
    if (!context.pages)
        return 0;
    PageContext& pages = *context.pages;
    WideString page;
    if (!BuildPrintPage(pages, i, page) || !pages.createHost)
        return 0;
    std::unique_ptr<BrowserHost> host = pages.createHost();
    if (!host ||
        !host->CreateBrowser(pages.mainWindow, kPrintJobOptions, {}, nullptr, nullptr, nullptr, nullptr))
        return 0;
    host->SetVisible(false);
    int printed = host->LoadHtml(page) && host->PrintDocument(true) ? 1 : 0;
    host->DestroyBrowser();
    return printed;
}

int Mail(CommandContext& context, int i) {
    if (!context.pages || !context.host)
        return 0;
    MailMessage message;
    if (!BuildMailMessage(*context.pages, i, message))
        return 0;
    WideString url = MailUrl(message.subject, message.body);
    return OpenExternal(*context.host, url.Text());
}

// --- Saving ---

namespace {

std::mutex g_savesMutex;
std::vector<std::shared_ptr<PageSave>> g_saves;
PageSaveWatcher g_watcher;

bool IsWebAddress(std::string_view url) {
    return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

std::string TrimAsciiBlanks(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\n\r\f");
    if (start == std::string_view::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\n\r\f");
    return std::string(text.substr(start, end - start + 1));
}

// One change to the page's markup: the bytes [start, start + length) become text.
struct Splice {
    size_t start = 0;
    size_t length = 0;
    size_t image = 0;  // the image whose reference goes there; npos: text as it is
    std::string text;
};

constexpr size_t kNoImage = static_cast<size_t>(-1);

bool IsHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One start tag: the markup [start, end) from its "<" to its ">", and its name in lower case.
struct StartTag {
    size_t start = 0;
    size_t end = 0;
    std::string name;
};

// Where the tag that opens at start ends (past its ">"), attribute values in quotes
// included; npos when the markup ends inside it.
size_t StartTagEnd(std::string_view html, size_t start) {
    for (size_t i = start + 1; i < html.size(); ++i) {
        char c = html[i];
        if (c == '>')
            return i + 1;
        if (c == '=') {
            size_t value = i + 1;
            while (value < html.size() && IsHtmlSpace(html[value]))
                ++value;
            if (value < html.size() && (html[value] == '"' || html[value] == '\'')) {
                size_t close = html.find(html[value], value + 1);
                if (close == std::string_view::npos)
                    return std::string_view::npos;
                i = close;
            } else {
                i = value - 1;
            }
        }
    }
    return std::string_view::npos;
}

// The elements whose content the tokenizer reads as text up to their end tag.
bool HoldsRawText(std::string_view name) {
    static constexpr std::string_view kNames[] = {"script",   "style",    "xmp",   "iframe",  "noembed",
                                                  "noframes", "noscript", "title", "textarea"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Where the end tag "</name" of a raw-text element starts at or after from; npos for none.
size_t RawTextEnd(std::string_view html, size_t from, std::string_view name) {
    for (size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
        size_t after = i + 2 + name.size();
        if (after <= html.size() && EqualsNoCase(html.substr(i + 2, name.size()), name) &&
            (after == html.size() || IsHtmlSpace(html[after]) || html[after] == '/' || html[after] == '>'))
            return i;
    }
    return std::string_view::npos;
}

// Calls visit with every start tag of a page's markup in document order, stepping over
// comments, declarations, end tags and the text of raw-text elements as the HTML tokenizer
// does. The pages hold our own markup and feed values that a parser wrote out again, so
// every tag there is one the browser sees. False when stop said so (asked now and then).
template <typename Visit>
bool ScanStartTags(std::string_view html, Visit&& visit, const std::function<bool()>& stop) {
    size_t nextStopCheck = 0;
    for (size_t i = html.find('<'); i != std::string_view::npos && i + 1 < html.size();
         i = html.find('<', i)) {
        if (i >= nextStopCheck) {
            if (stop())
                return false;
            nextStopCheck = i + 256 * 1024;
        }
        char next = html[i + 1];
        if (html.compare(i, 4, "<!--") == 0) {
            // "<!-->" and "<!--->" are empty comments; anything else runs to "-->" or "--!>".
            size_t close = html.compare(i + 4, 1, ">") == 0    ? i + 4
                           : html.compare(i + 4, 2, "->") == 0 ? i + 5
                                                               : 0;
            if (close == 0) {
                size_t dashes = html.find("--", i + 4);
                while (dashes != std::string_view::npos && html.compare(dashes + 2, 1, ">") != 0 &&
                       html.compare(dashes + 2, 2, "!>") != 0)
                    dashes = html.find("--", dashes + 1);
                close =
                    dashes == std::string_view::npos ? std::string_view::npos : html.find('>', dashes + 2);
            }
            i = close == std::string_view::npos ? html.size() : close + 1;
            continue;
        }
        if (next == '!' || next == '?' || next == '/') {
            size_t close = html.find('>', i + 2);
            i = close == std::string_view::npos ? html.size() : close + 1;
            continue;
        }
        if (!IsAsciiLetter(next)) {
            ++i;  // a "<" of the text
            continue;
        }
        StartTag tag;
        tag.start = i;
        tag.end = StartTagEnd(html, i);
        if (tag.end == std::string_view::npos)
            break;  // the markup ends inside the tag, which then does not exist
        size_t nameEnd = i + 1;
        while (nameEnd < tag.end && !IsHtmlSpace(html[nameEnd]) && html[nameEnd] != '/' &&
               html[nameEnd] != '>')
            ++nameEnd;
        for (char c : html.substr(i + 1, nameEnd - i - 1))
            tag.name.push_back(FoldAscii(c));
        visit(tag);
        i = tag.end;
        if (tag.name == "plaintext")
            break;
        if (HoldsRawText(tag.name)) {
            size_t close = RawTextEnd(html, i, tag.name);
            i = close == std::string_view::npos ? html.size() : close;
        }
    }
    return !stop();
}

// An image's source as the browser reads it from its tag (character references decoded),
// and where its value is written in the tag, quotes included.
struct ImageSource {
    std::string value;
    size_t start = 0;
    size_t length = 0;
};

bool ReadImageSource(std::string_view tag, ImageSource& out) {
    // The tag alone, parsed as the body would parse it: what a browser makes of its attributes.
    const std::string text(tag);
    GumboTree tree = ParseHtml(text, true);
    if (!tree)
        return false;
    std::vector<const GumboNode*> pending = {tree->root};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboElement& element = node->v.element;
        if (element.tag == GUMBO_TAG_IMG && element.tag_namespace == GUMBO_NAMESPACE_HTML) {
            const GumboAttribute* source = gumbo_get_attribute(&element.attributes, "src");
            if (!source)
                return false;
            const GumboStringPiece& raw = source->original_value;
            if (!raw.data || raw.length == 0 || raw.data < text.data() ||
                raw.data + raw.length > text.data() + text.size())
                return false;
            out.value = source->value;
            out.start = static_cast<size_t>(raw.data - text.data());
            out.length = raw.length;
            return true;
        }
        for (unsigned i = element.children.length; i > 0; --i)
            pending.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
    }
    return false;
}

// An open that neither follows a planted link nor waits on a pipe; created tells whether the
// file is new.
int OpenImageFile(const std::string& path, bool& created) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct PageSave::Image {
    std::string url;
    WideString name;
    std::string path;  // where it is written
    bool saved = false;
    bool created = false;  // the file is new, so a cancelled save removes it
};

PageSave::PageSave(WideString page, WideString path, TransferLimits limits)
    : page_(std::move(page)), path_(std::move(path)), pool_(limits) {
    thread_ = std::thread([this] { Run(); });
}

PageSave::~PageSave() {
    Cancel();
    Wait();
}

void PageSave::Cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (progress_.outcome != Outcome::Running)
            return;
        cancelled_ = true;
    }
    pool_.CancelAll();
    changed_.notify_all();
}

bool PageSave::Cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

PageSave::Progress PageSave::Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

PageSave::Outcome PageSave::Wait() {
    std::lock_guard<std::mutex> join(joinMutex_);
    if (thread_.joinable())
        thread_.join();
    return Current().outcome;
}

void PageSave::ImageArrived(size_t index, TransferResult&& result) {
    Image& image = images_[index];
    bool cancelled = Cancelled();
    if (!cancelled && result.error == TransferError::None && (result.status == 200 || result.status == 206)) {
        int fd = OpenImageFile(image.path, image.created);
        if (fd >= 0) {
            image.saved = WriteAll(fd, result.body);
            image.saved = ::close(fd) == 0 && image.saved;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++progress_.imagesDone;
    }
    changed_.notify_all();
}

void PageSave::Run() {
    auto finish = [this](Outcome outcome) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.outcome = outcome;
        }
        changed_.notify_all();
    };
    if (Cancelled())
        return finish(Outcome::Cancelled);

    const std::string markup = page_.Utf8();
    const WideString base = SaveBasePath(path_.Text());
    WideString folder(base);
    folder.Append(u"_files");
    const WideString savedName(FileNamePart(base.Text()));

    // The page's images, each address once, and where the markup changes.
    std::vector<Splice> splices;
    std::map<std::string, size_t> byUrl;
    std::set<std::u16string> namesTaken;
    std::map<std::u16string, int> nextNumber;
    bool headSeen = false;
    bool scanned = ScanStartTags(
        markup,
        [&](const StartTag& tag) {
            if (tag.name == "head" && !headSeen) {
                headSeen = true;
                // The saved file says how it is encoded, so that a browser opening it from
                // disk does not guess.
                splices.push_back({tag.end, 0, kNoImage, "<meta charset=\"utf-8\">"});
                return;
            }
            if (tag.name != "img" && tag.name != "image")
                return;
            ImageSource source;
            if (!ReadImageSource(std::string_view(markup).substr(tag.start, tag.end - tag.start), source))
                return;
            std::string url = TrimAsciiBlanks(source.value);
            if (!IsWebAddress(url))
                return;
            auto [found, added] = byUrl.emplace(url, images_.size());
            if (added) {
                Image image;
                image.url = url;
                WideString wideUrl;
                wideUrl.AssignUtf8(url);
                WideString name = ImageFileName(wideUrl.Text());
                // Two images of one name ("image.jpg" of two sites) get files of their own.
                int& next = nextNumber[std::u16string(name.View())];
                next = std::max(next, 2);
                WideString unique = name;
                while (namesTaken.count(std::u16string(unique.View())))
                    unique = NumberedFileName(name, next++);
                namesTaken.emplace(unique.View());
                image.name = unique;
                WideString local(folder);
                local.Append(u"/");
                local.Append(unique);
                image.path = local.Utf8();
                images_.push_back(std::move(image));
            }
            splices.push_back({tag.start + source.start, source.length, found->second, {}});
        },
        [this] { return Cancelled(); });
    if (!scanned)
        return finish(Outcome::Cancelled);
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.start < b.start; });

    bool folderExisted = FolderExists(folder.Text()) == 1;
    CreateFolderPath(folder.Text(), false);  // when it fails, every image below fails too
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.imagesTotal = static_cast<int>(images_.size());
    }
    changed_.notify_all();
    const std::string userAgent = WideString(kExportUserAgent).Utf8();
    for (size_t i = 0; i < images_.size(); ++i) {
        TransferRequest request;
        request.url = images_[i].url;
        request.userAgent = userAgent;
        request.maxBytes = kMaxImageBytes;
        pool_.Submit(std::move(request),
                     [this, i](TransferResult&& result) { ImageArrived(i, std::move(result)); });
    }
    // A Cancel that came while the transfers were handed over may have missed some of them.
    if (Cancelled())
        pool_.CancelAll();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return progress_.imagesDone >= progress_.imagesTotal; });
    }

    if (Cancelled()) {
        for (const Image& image : images_) {
            if (image.created)
                ::unlink(image.path.c_str());
        }
        if (!folderExisted)
            ::rmdir(NativePath(folder.Text()).c_str());  // only when nothing else is in it
        return finish(Outcome::Cancelled);
    }

    std::string saved;
    saved.reserve(markup.size() + splices.size() * 32);
    size_t at = 0;
    for (const Splice& splice : splices) {
        if (splice.image != kNoImage && !images_[splice.image].saved)
            continue;
        saved.append(markup, at, splice.start - at);
        if (splice.image == kNoImage) {
            saved += splice.text;
        } else {
            WideString reference = ImageReference(savedName.Text(), images_[splice.image].name.Text());
            saved += '"';
            saved += EscapeHtml(reference.Utf8());
            saved += '"';
        }
        at = splice.start + splice.length;
    }
    saved.append(markup, at, std::string::npos);
    if (Cancelled())
        return finish(Outcome::Cancelled);
    int written = ReplaceFileAtomically(path_.Text(), saved.data(), saved.size());
    finish(written ? Outcome::Written : Outcome::Failed);
}

std::shared_ptr<PageSave> StartPageSave(WideString page, WideString path) {
    auto save = std::make_shared<PageSave>(std::move(page), std::move(path));
    PageSaveWatcher watcher;
    {
        std::lock_guard<std::mutex> lock(g_savesMutex);
        std::erase_if(g_saves, [](const std::shared_ptr<PageSave>& kept) {
            return kept->Current().outcome != PageSave::Outcome::Running;
        });
        g_saves.push_back(save);
        watcher = g_watcher;
    }
    if (watcher)
        watcher(save);
    return save;
}

void SetPageSaveWatcher(PageSaveWatcher watcher) {
    std::lock_guard<std::mutex> lock(g_savesMutex);
    g_watcher = std::move(watcher);
}

void CancelPageSaves() {
    std::vector<std::shared_ptr<PageSave>> saves;
    {
        std::lock_guard<std::mutex> lock(g_savesMutex);
        saves.swap(g_saves);
    }
    // All are told first, so that they end side by side.
    for (const std::shared_ptr<PageSave>& save : saves)
        save->Cancel();
    for (const std::shared_ptr<PageSave>& save : saves)
        save->Wait();
}

int SaveFeed(CommandContext& context) {
    if (!context.pages || !context.host || !context.pages->strings)
        return 0;
    PageContext& pages = *context.pages;
    WideString page;
    WideString title;
    BuildDetailsPage(pages, DetailsMode::Text, &page, &title);

    WideString path = DefaultSaveFileName(title.Text());
    WideString dialogTitle;
    WideString filter;
    pages.strings->LoadResourceString(kStringSaveTitle, dialogTitle);
    pages.strings->LoadResourceString(kStringSaveFilter, filter);
    if (context.host->SaveFileDialog(dialogTitle.Text(), filter.Text(), path) != 1 || path.IsEmpty())
        return 0;
    return StartPageSave(std::move(page), std::move(path)) ? 1 : 0;
}

}  // namespace nimbo
