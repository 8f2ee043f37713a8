#include "feeds/FeedParser.h"

#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <memory>
#include <vector>

#include "feeds/FeedDate.h"
#include "feeds/MarkupRepair.h"
#include "feeds/PostIdentity.h"
#include "foundation/Escaping.h"
#include "foundation/FetchUrl.h"
#include "foundation/FileHandle.h"
#include "foundation/FileSystem.h"
#include "foundation/HttpError.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/XmlDocument.h"
#include "model/AppState.h"

namespace nimbo {

namespace {

// A local file larger than this is not a feed; its byte text would not fit a text anyway.
constexpr int64_t kMaxLocalFeedBytes = INT_MAX / 2;

struct FormatPaths {
    const char16_t* container;
    const char16_t* title;
    const char16_t* link;
    const char16_t* image;  // nullptr: the format has no channel image
};

const FormatPaths& PathsOf(FeedFormat format) {
    static const FormatPaths kRdf{u"rdf:rdf", u"rdf:rdf\\channel\\title", u"rdf:rdf\\channel\\link",
                                  u"rdf:rdf\\channel\\image\\rdf:resource"};
    static const FormatPaths kAtom{u"feed", u"feed\\title", u"feed\\link\\href", nullptr};
    static const FormatPaths kRss{u"rss\\channel", u"rss\\channel\\title", u"rss\\channel\\link",
                                  u"rss\\channel\\image\\url"};
    switch (format) {
        case FeedFormat::Rdf:
            return kRdf;
        case FeedFormat::Atom:
            return kAtom;
        case FeedFormat::Rss:
            break;
    }
    return kRss;
}

WideString ValueAt(XmlDocument& document, const char16_t* path, const XmlNode& start = XmlNode()) {
    WideString value;
    document.GetValue(path, &value, start);
    return value;
}

}  // namespace

WideString ReadLocalFeedFile(const WideString& path) {
    WideString text;
    // Only regular files: a FIFO or device would block or never end.
    struct stat info {};
    std::string native = NativePath(path.Text());
    if (native.empty() || stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return text;
    FileHandle file;
    if (!file.Open(path.Text(), kOpenRead))
        return text;
    int64_t size = file.Size();
    if (size <= 0 || size > kMaxLocalFeedBytes)
        return text;
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (!file.Read(bytes.data(), bytes.size()))
        return text;
    text.AssignBytes(bytes.data(), static_cast<int>(bytes.size()));
    return text;
}

namespace {

// status receives the HTTP status, or the transfer's error code when no answer arrived.
WideString DownloadFeed(const WideString& url, const RefreshContext& context, int& status) {
    FetchOptions options;
    options.userAgent = kFeedUserAgent;
    options.client = context.httpClient;
    options.ownerWindow = context.ownerWindow;
    options.stopFlag = context.stopFlag;
    // A feed link of another scheme ("feed://") is asked over plain HTTP.
    options.otherSchemesAsHttp = true;
    FetchResult fetched = FetchUrl(url, options);
    status = fetched.net.Code();
    // A body cut short (or aborted) would parse as nothing and cost the feed its posts.
    return fetched.net ? fetched.ByteText() : WideString();
}

// True for UTF-32 byte text, by its byte order mark or by how "<" is spelled. The parser
// reads it by itself.
bool IsUtf32(const WideString& text) {
    const char16_t* b = text.Text();
    if (text.Length() < 4)
        return false;
    return (b[0] == 0 && b[1] == 0 && ((b[2] == 0xFE && b[3] == 0xFF) || (b[2] == 0 && b[3] == u'<'))) ||
           (b[2] == 0 && b[3] == 0 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == u'<' && b[1] == 0)));
}

// 1 for UTF-16 byte text in little-endian order, 2 in big-endian order, 0 for any other:
// by its byte order mark, or by how the "<?" every declaration starts with is spelled.
int Utf16Order(const WideString& text) {
    const char16_t* b = text.Text();
    const int n = text.Length();
    if (IsUtf32(text))
        return 0;
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return 1;
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF)
        return 2;
    if (n >= 4 && b[0] == u'<' && b[1] == 0 && b[2] == u'?' && b[3] == 0)
        return 1;
    if (n >= 4 && b[0] == 0 && b[1] == u'<' && b[2] == 0 && b[3] == u'?')
        return 2;
    return 0;
}

bool HasUtf8Mark(const WideString& text) {
    return text.Length() >= 3 && text.GetAt(0) == 0xEF && text.GetAt(1) == 0xBB && text.GetAt(2) == 0xBF;
}

void DropVerticalTabs(WideString& text) {
    char16_t* buffer = text.Buffer();
    const int length = text.Length();
    int out = 0;
    for (int i = 0; i < length; ++i) {
        if (buffer[i] != u'\v')
            buffer[out++] = buffer[i];
    }
    if (out != length)
        text.SetLength(out);
}

// Drops every vertical tab (which XML cannot carry), except from UTF-16 byte text, where a
// 0x0B byte is half of a character: that text loses them once it is decoded. A byte order
// mark stays for the decoding to read; a mark with nothing after it is no document.
void RepairText(WideString& text) {
    if ((text.Length() == 3 && HasUtf8Mark(text)) || (text.Length() == 2 && Utf16Order(text) != 0)) {
        text = WideString();
        return;
    }
    if (Utf16Order(text) == 0 && !IsUtf32(text))
        DropVerticalTabs(text);
}

bool IsXmlBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The encoding a text's XML declaration names: its value, and the units from "encoding" to
// the closing quote. False when the text opens with no declaration or it names none.
bool DeclaredEncoding(const WideString& text, std::string& name, int& spanStart, int& spanEnd) {
    const std::u16string_view view = text.View();
    if (view.size() < 6 || view.substr(0, 5) != u"<?xml" || !IsXmlBlank(view[5]))
        return false;
    // A declaration is short: a text without an end to it near the start has none.
    const size_t end = view.substr(0, 1024).find(u"?>");
    if (end == std::u16string_view::npos)
        return false;
    const std::u16string_view declaration = view.substr(0, end);
    size_t at = declaration.find(u"encoding");
    while (at != std::u16string_view::npos && !IsXmlBlank(declaration[at - 1]))
        at = declaration.find(u"encoding", at + 1);
    if (at == std::u16string_view::npos)
        return false;
    size_t i = at + 8;
    while (i < declaration.size() && IsXmlBlank(declaration[i]))
        ++i;
    if (i >= declaration.size() || declaration[i] != u'=')
        return false;
    ++i;
    while (i < declaration.size() && IsXmlBlank(declaration[i]))
        ++i;
    if (i >= declaration.size() || (declaration[i] != u'"' && declaration[i] != u'\''))
        return false;
    const size_t close = declaration.find(declaration[i], i + 1);
    if (close == std::u16string_view::npos)
        return false;
    name.clear();
    for (size_t k = i + 1; k < close; ++k) {
        if (declaration[k] > 0x7E)
            return false;
        name += static_cast<char>(declaration[k]);
    }
    spanStart = static_cast<int>(at);
    spanEnd = static_cast<int>(close + 1);
    return !name.empty();
}

// The charset parameter of a Content-Type header value; empty when it has none.
std::string CharsetOfContentType(std::string_view contentType) {
    size_t at = contentType.find(';');
    while (at != std::string_view::npos) {
        std::string_view parameter = contentType.substr(at + 1);
        const size_t next = parameter.find(';');
        parameter = parameter.substr(0, next);
        at = next == std::string_view::npos ? next : at + 1 + next;
        while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t'))
            parameter.remove_prefix(1);
        const size_t equals = parameter.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = parameter.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        if (key.size() != 7 || strncasecmp(key.data(), "charset", 7) != 0)
            continue;
        std::string_view value = parameter.substr(equals + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

bool IsUtf8Name(const std::string& name) {
    return strcasecmp(name.c_str(), "utf-8") == 0 || strcasecmp(name.c_str(), "utf8") == 0;
}

bool IsUtf16Name(const std::string& name) {
    for (const char* utf16 :
         {"utf-16", "utf16", "utf-16le", "utf-16be", "ucs-2", "iso-10646-ucs-2", "unicode"}) {
        if (strcasecmp(name.c_str(), utf16) == 0)
            return true;
    }
    return false;
}

// True for byte text said to be UTF-8 that is an 8-bit text instead: more of its bytes
// above 0x7F break UTF-8 than form it. A text of mostly good UTF-8 keeps it, with U+FFFD
// for the few bytes that do not fit.
bool IsEightBitRatherThanUtf8(const WideString& bytes) {
    const char16_t* b = bytes.Text();
    const int n = bytes.Length();
    int good = 0, bad = 0;
    for (int i = 0; i < n;) {
        const char16_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        int k = 1;
        while (k <= need && i + k < n && b[i + k] >= 0x80 && b[i + k] <= 0xBF)
            ++k;
        if (need > 0 && k == need + 1) {
            ++good;
            i += k;
        } else {
            ++bad;
            ++i;
        }
    }
    return bad > good;
}

// The text to hand to the parser. Byte text is decoded by XML's rule: a byte order mark
// decides; else the declaration's encoding; where the document names none, the charset of
// the answer's Content-Type; else UTF-8. Text said to be UTF-8 that is none is read as code
// page 1252. The decoded text's declaration loses its encoding, which no longer holds. Text
// already decoded, UTF-32 and other byte text with zero bytes but UTF-16 go to the parser as
// they are.
const WideString& ChooseParseText(WideString& bytes, WideString& decoded, const std::string& contentType) {
    const int utf16 = Utf16Order(bytes);
    for (int i = 0; i < bytes.Length(); ++i) {
        if (bytes.GetAt(i) > 0xFF || (bytes.GetAt(i) == 0 && utf16 == 0))
            return bytes;
    }
    std::vector<std::string> candidates;
    if (HasUtf8Mark(bytes)) {
        candidates.push_back("utf-8");
    } else if (utf16 != 0) {
        candidates.push_back(utf16 == 1 ? "utf-16le" : "utf-16be");
    } else {
        std::string declared;
        int spanStart = 0, spanEnd = 0;
        if (DeclaredEncoding(bytes, declared, spanStart, spanEnd)) {
            // A declaration read as bytes is no UTF-16 one, whatever it says.
            candidates.push_back(IsUtf16Name(declared) ? "utf-8" : declared);
        }
        std::string served = CharsetOfContentType(contentType);
        if (!served.empty() && !IsUtf16Name(served))
            candidates.push_back(served);
        candidates.push_back("utf-8");
    }
    int ok = -1;
    for (const std::string& charset : candidates) {
        if (IsUtf8Name(charset) && !HasUtf8Mark(bytes) && IsEightBitRatherThanUtf8(bytes))
            ok = bytes.DecodeCodePage(decoded, kCodePage1252);
        else
            ok = bytes.DecodeCharset(decoded, charset);
        if (ok >= 0)
            break;
    }
    if (ok != 1)
        return bytes;
    if (utf16 != 0)
        DropVerticalTabs(decoded);
    std::string declared;
    int spanStart = 0, spanEnd = 0;
    if (DeclaredEncoding(decoded, declared, spanStart, spanEnd))
        decoded.Remove(spanStart, spanEnd - spanStart);
    return decoded;
}

}  // namespace

bool IsLocalFeedLocation(const char16_t* location) {
    if (!location || !*location)
        return false;
    if (location[0] == u'/')
        return true;
    return std::u16string_view(location).find(u":\\") != std::u16string_view::npos;
}

WideString FetchFeedText(const Feed& feed, const RefreshContext& context) {
    int status = 0;
    return FetchFeedText(feed, context, status);
}

WideString FetchFeedText(const Feed& feed, const RefreshContext& context, int& status) {
    status = 0;
    if (IsLocalFeedLocation(feed.Url().Text()))
        return ReadLocalFeedFile(feed.Url());
    return DownloadFeed(feed.Url(), context, status);
}

FeedOutcome DocumentOutcome(const ParsedFeed& parsed, int httpStatus) {
    FeedOutcome outcome;
    outcome.httpStatus = httpStatus;
    switch (parsed.result) {
        case RefreshResult::Parsed:
            outcome.kind = FeedOutcomeKind::Loaded;
            if (parsed.recovered) {
                outcome.recovered = true;
                outcome.line = parsed.errorLine;
                outcome.detail = parsed.errorText;
            }
            break;
        case RefreshResult::NotParsed:
            outcome.kind = parsed.looksLikeHtml ? FeedOutcomeKind::NotAFeed : FeedOutcomeKind::XmlError;
            outcome.line = parsed.errorLine;
            outcome.detail = parsed.errorText;
            break;
        case RefreshResult::NoData:
            outcome.kind = httpStatus != 0 ? FeedOutcomeKind::BadAnswer : FeedOutcomeKind::ReadFailed;
            if (httpStatus != 0)
                outcome.detail = "empty document";
            break;
    }
    return outcome;
}

bool HasFeedRoot(XmlDocument& document) {
    WideString ignored;
    return document.GetValue(u"rss", &ignored) || document.GetValue(u"feed", &ignored) ||
           document.GetValue(u"rdf:rdf", &ignored);
}

FeedFormat DetectFeedFormat(XmlDocument& document) {
    WideString ignored;
    if (document.GetValue(u"rdf:rdf\\xmlns", &ignored))
        return FeedFormat::Rdf;
    if (document.GetValue(u"feed\\xmlns", &ignored))
        return FeedFormat::Atom;
    return FeedFormat::Rss;
}

void ReadChannelInfo(XmlDocument& document, const WideString& url, WideString& title, WideString& link,
                     WideString& image) {
    const FormatPaths& paths = PathsOf(DetectFeedFormat(document));
    title = ValueAt(document, paths.title);
    if (title.IsEmpty())
        title = url;
    link = ValueAt(document, paths.link);
    if (link.IsEmpty())
        link = url;
    if (paths.image)
        image = ValueAt(document, paths.image);
}

void DefuseIframePositions(WideString& text) {
    int from = 0;
    WideString between;
    for (;;) {
        int end = text.ExtractBetween(u"<iframe", u"</iframe>", &between, from);
        if (end < 0)
            break;
        WideString block(u"<iframe");
        block.Append(between);
        block.Append(u"</iframe>");
        WideString copy(block);
        copy.Replace(u"position:absolute", u"position_:absolute");
        if (!(copy == block))
            text.Replace(block.Text(), copy.Text());
        from = end;
    }
}

namespace {

// What the enumeration of the item container fills: one per document.
struct ItemScan {
    const WideString* url;
    const char16_t* feedBase;
    LocalizedStrings* strings;
    const PostShower* showPost;
    std::vector<std::shared_ptr<const Post>>* posts;
    bool anyContent = false;  // some item had a title, a text, a link or a date of its own
};

int ReadItem(int isAttribute, const XmlNode& node, const WideString& name, const WideString& /*value*/,
             void* context, XmlDocument& document) {
    if (isAttribute || !context)
        return 0;
    if (name.CompareNoCase(u"item") != 0 && name.CompareNoCase(u"entry") != 0)
        return 0;
    auto& scan = *static_cast<ItemScan*>(context);

    auto post = std::make_shared<Post>();
    post->crc = PostIdentity(document, node);

    post->title = ValueAt(document, u"title", node);
    scan.anyContent = scan.anyContent || !post->title.IsEmpty();
    if (post->title.IsEmpty()) {
        unsigned position = static_cast<unsigned>(scan.posts->size()) + 1;
        scan.strings->FormatResourceString(post->title, kStringUntitledItem, position);
    }

    for (const char16_t* path : {u"content:encoded", u"body", u"description", u"content", u"summary"}) {
        post->text = ValueAt(document, path, node);
        if (!post->text.IsEmpty())
            break;
    }
    DefuseIframePositions(post->text);

    post->link = ValueAt(document, u"link", node);
    if (post->link.IsEmpty())
        post->link = ValueAt(document, u"link\\href", node);
    scan.anyContent = scan.anyContent || !post->link.IsEmpty();
    // A post without a link leads to its feed, as long as the feed is a web address: a local
    // file's path is no address of the feed's site, and would be read as one.
    if (post->link.IsEmpty() && !IsLocalFeedLocation(scan.url->Text()))
        post->link = *scan.url;

    post->dateText = PostDateText([&](const char16_t* path) { return ValueAt(document, path, node); });
    post->date = ParseFeedDate(post->dateText);
    scan.anyContent = scan.anyContent || !post->text.IsEmpty() || !post->dateText.IsEmpty();

    // The pages write the enclosure's link below the text.
    post->enclosureUrl = ValueAt(document, u"enclosure\\url", node);
    // A post lives long and is never edited again: its texts keep no room to grow.
    for (WideString* text : {&post->title, &post->text, &post->link, &post->dateText, &post->enclosureUrl})
        text->ShrinkToFit();
    if (*scan.showPost) {
        post->shown = (*scan.showPost)(*post, scan.feedBase);
        if (post->shown)
            post->text = WideString();
    }
    scan.posts->push_back(std::move(post));
    return 0;
}

// Counts, cells and the post list of a feed from posts in document order.
void TrackPosts(Feed& feed, const std::vector<std::shared_ptr<const Post>>& posts, bool downloadedData,
                WideString& popupCells, const PopupMarkup* popup, int32_t& newCount, int32_t popupSeconds) {
    ReadTracker tracker(popupSeconds);
    tracker.Begin(feed, downloadedData);
    if (!downloadedData)
        return;
    for (const auto& post : posts) {
        ReadTracker::Verdict verdict = tracker.Visit(post);
        if (verdict.isNew)
            ++newCount;
        if (verdict.inPopup && verdict.post && popup)
            popup->AddCell(popupCells, *verdict.post);
    }
    tracker.Finish();
}

// True for a text that opens like a web page: what a site sends at a feed's old address.
bool LooksLikeHtml(const WideString& text) {
    int at = 0;
    const int length = text.Length();
    while (at < length && (text.GetAt(at) == u' ' || text.GetAt(at) == u'\t' || text.GetAt(at) == u'\r' ||
                           text.GetAt(at) == u'\n'))
        ++at;
    WideString head(text.Text() + at, std::min(length - at, 16));
    return head.CompareNoCase(u"<!doctype html", 14) == 0 || head.CompareNoCase(u"<html", 5) == 0;
}

}  // namespace

ParsedFeed ParseFeedText(WideString text, const WideString& url, LocalizedStrings& strings,
                         const PostShower& showPost, const std::string& contentType) {
    ParsedFeed parsed;
    RepairText(text);
    if (text.IsEmpty())
        return parsed;
    parsed.result = RefreshResult::NotParsed;
    XmlDocument document;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals))
        return parsed;
    WideString decoded;
    if (!document.LoadText(ChooseParseText(text, decoded, contentType))) {
        parsed.errorLine = document.LastErrorLine();
        parsed.errorText = document.LastErrorText();
        parsed.looksLikeHtml = LooksLikeHtml(text);
        if (parsed.looksLikeHtml)
            return parsed;
        // Not well-formed: read once more in recovery mode, with HTML's entities and stray
        // ampersands made readable first, still without network or external entities.
        WideString repaired = ChooseParseText(text, decoded, contentType);
        RepairReferences(repaired);
        if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals | XmlDocument::Recover) ||
            !document.LoadText(repaired) || !HasFeedRoot(document))
            return parsed;
        parsed.recovered = true;
    }
    // The byte text is not needed any more; a large feed should not be held twice.
    text = WideString();
    decoded = WideString();

    // A web page that happens to be well-formed is no feed either.
    WideString ignored;
    if (document.GetValue(u"html", &ignored)) {
        parsed.result = RefreshResult::NotParsed;
        parsed.looksLikeHtml = true;
        return parsed;
    }
    const FeedFormat format = DetectFeedFormat(document);
    parsed.hasImage = PathsOf(format).image != nullptr;
    ReadChannelInfo(document, url, parsed.title, parsed.link, parsed.imageUrl);
    document.GetValue(u"feed\\icon", &parsed.documentIcon);
    parsed.documentIcon.Trim();

    const WideString& feedBase = parsed.link.IsEmpty() ? url : parsed.link;
    ItemScan scan{&url, feedBase.Text(), &strings, &showPost, &parsed.posts};
    document.Enumerate(PathsOf(format).container, ReadItem, &scan);
    document.CloseDocument();
    // What recovery made of a broken document replaces the feed's posts only when it holds
    // posts with something in them; otherwise the fault stands and the posts stay.
    if (parsed.recovered && !scan.anyContent) {
        parsed.posts.clear();
        parsed.recovered = false;
        return parsed;
    }
    parsed.result = RefreshResult::Parsed;
    return parsed;
}

void ApplyParsedFeed(Feed& feed, ParsedFeed&& parsed, WideString& popupCells, const PopupMarkup* popup,
                     int32_t& newCount, int32_t popupSeconds) {
    // Counts drop to nothing first; the old posts go only when there is something new to read.
    const bool data = parsed.result != RefreshResult::NoData;
    if (parsed.result == RefreshResult::Parsed) {
        WideString imageUrl = parsed.hasImage ? std::move(parsed.imageUrl) : WideString(feed.ImageUrl());
        feed.SetChannel(std::move(parsed.title), std::move(parsed.link), std::move(imageUrl));
    }
    TrackPosts(feed, parsed.posts, data, popupCells, popup, newCount, popupSeconds);
}

void ReapplyPosts(Feed& feed, WideString& popupCells, const PopupMarkup* popup, int32_t& newCount,
                  int32_t popupSeconds) {
    std::vector<std::shared_ptr<const Post>> posts;
    {
        SharedLock hold(feed.posts);
        for (const PostEntry* entry = feed.posts.First(); entry; entry = PostList::Next(entry))
            posts.push_back(entry->post);
    }
    TrackPosts(feed, posts, true, popupCells, popup, newCount, popupSeconds);
}

RefreshResult RefreshFeedFromText(Feed& feed, WideString text, WideString& popupCells,
                                  const PopupMarkup* popup, int32_t& newCount,
                                  const RefreshContext& context) {
    std::unique_ptr<LocalizedStrings> ownStrings;
    LocalizedStrings* strings = context.strings;
    if (!strings) {
        ownStrings = std::make_unique<LocalizedStrings>();
        strings = ownStrings.get();
    }
    const int32_t popupSeconds = context.state ? context.state->popupSeconds : 300;
    ParsedFeed parsed = ParseFeedText(std::move(text), feed.Url(), *strings, context.showPost);
    const RefreshResult result = parsed.result;
    feed.SetOutcome(DocumentOutcome(parsed, 0));
    if (result == RefreshResult::Parsed && context.discoverFavicon) {
        // The discovery reads the document's own icon and the site link of the feed.
        WideString title = parsed.title, link = parsed.link;
        WideString imageUrl = parsed.hasImage ? parsed.imageUrl : WideString(feed.ImageUrl());
        feed.SetChannel(std::move(title), std::move(link), std::move(imageUrl));
        context.discoverFavicon(feed, parsed.documentIcon);
    }
    ApplyParsedFeed(feed, std::move(parsed), popupCells, popup, newCount, popupSeconds);
    return result;
}

RefreshResult RefreshFeed(Feed& feed, WideString& popupCells, const PopupMarkup* popup, int32_t& newCount,
                          const RefreshContext& context) {
    int status = 0;
    WideString text = FetchFeedText(feed, context, status);
    // A download given up because the cycle was asked to stop says nothing about the feed:
    // it keeps its posts, counts and marks as they were, like the feeds the cycle did not
    // reach, instead of showing no unread posts until the next check.
    if (text.IsEmpty() && context.stopFlag && context.stopFlag->load())
        return RefreshResult::NoData;
    // An error page is no document of the feed: the feed keeps what its last one delivered.
    if (status >= 100 && status < 600 && (status < 200 || status >= 300))
        text = WideString();
    RefreshResult result = RefreshFeedFromText(feed, std::move(text), popupCells, popup, newCount, context);
    FeedOutcome outcome = feed.Outcome();
    if (status >= 100 && status < 600) {
        outcome.httpStatus = status;
        if (outcome.kind == FeedOutcomeKind::ReadFailed) {
            outcome.kind = FeedOutcomeKind::BadAnswer;
            outcome.detail = "empty document";
        }
        if (status < 200 || status >= 300) {
            outcome = FeedOutcome();
            outcome.kind = FeedOutcomeKind::HttpError;
            outcome.httpStatus = status;
        }
    } else if (status == static_cast<int>(HttpError::Timeout)) {
        outcome = FeedOutcome();
        outcome.kind = FeedOutcomeKind::TimedOut;
    } else if (status != 0) {
        outcome = FeedOutcome();
        outcome.kind = FeedOutcomeKind::Unreachable;
        outcome.detail = "error " + std::to_string(status);
    }
    feed.SetOutcome(std::move(outcome));
    return result;
}

}  // namespace nimbo
