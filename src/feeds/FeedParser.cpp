#include "feeds/FeedParser.h"

#include <sys/stat.h>

#include <climits>
#include <memory>
#include <vector>

#include "app/AppState.h"
#include "feeds/FeedDate.h"
#include "feeds/PopupPage.h"
#include "feeds/PostIdentity.h"
#include "foundation/Escaping.h"
#include "foundation/FileHandle.h"
#include "foundation/FileSystem.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/XmlDocument.h"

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

WideString ReadLocalFile(const WideString& path) {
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

WideString DownloadFeed(const WideString& url, const RefreshContext& context) {
    WideString text;
    WideString scheme, host, path, extra;
    int port = 0, kind = kSchemeUnknown;
    if (!HttpClient::CrackUrl(url.Text(), &scheme, &host, &port, nullptr, nullptr, &path, &extra, &kind))
        return text;
    if (host.IsEmpty() || port <= 0 || port > 65535)
        return text;
    std::unique_ptr<HttpClient> ownClient;
    HttpClient* client = context.httpClient;
    if (!client) {
        ownClient = std::make_unique<HttpClient>();
        client = ownClient.get();
    }
    RequestSpec spec;
    spec.host = host;
    spec.path = path;
    spec.path.Append(extra);
    spec.userAgent = kFeedUserAgent;
    spec.output = &text;
    spec.ownerWindow = context.ownerWindow;
    spec.port = static_cast<uint16_t>(port);
    // An https URL stays on TLS whatever its port.
    spec.service = kind == kSchemeHttps ? ServiceHttps : ServiceHttp;
    spec.stopFlag = context.stopFlag;
    if (!client->Request(spec)) {
        // A body cut short (or aborted) would parse as nothing and cost the feed its posts.
        text.Assign(u"");
    }
    return text;
}

// Drops a leading UTF-8 byte order mark and every vertical tab (which XML cannot carry).
void RepairText(WideString& text) {
    int start = 0;
    if (text.Length() >= 3 && text.GetAt(0) == 0xEF && text.GetAt(1) == 0xBB && text.GetAt(2) == 0xBF)
        start = 3;
    char16_t* buffer = text.Buffer();
    int length = text.Length();
    int out = 0;
    for (int i = start; i < length; ++i) {
        if (buffer[i] != u'\v')
            buffer[out++] = buffer[i];
    }
    if (out != length)
        text.SetLength(out);
}

// The text to hand to the parser: the byte text decoded when its first line declares UTF-8
// or ISO-8859-1 (read as code page 1252, as browsers do), else the byte text itself.
const WideString& ChooseParseText(WideString& bytes, WideString& decoded) {
    WideString line;
    bytes.ResetLines();
    if (!bytes.NextLine(line))
        return bytes;
    char16_t quote = u'"';
    int at = line.FindNoCase(u"encoding=\"");
    if (at < 0) {
        quote = u'\'';
        at = line.FindNoCase(u"encoding='");
    }
    if (at < 0)
        return bytes;
    int nameStart = at + 10;
    int nameEnd = line.FindChar(quote, nameStart);
    if (nameEnd < 0)
        return bytes;
    WideString name(line.Text() + nameStart, nameEnd - nameStart);
    int ok = 0;
    if (name.CompareNoCase(u"utf-8") == 0)
        ok = bytes.DecodeUtf8(decoded);
    else if (name.CompareNoCase(u"iso-8859-1") == 0)
        ok = bytes.DecodeCodePage(decoded, kCodePage1252);
    return ok ? decoded : bytes;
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
    if (IsLocalFeedLocation(feed.url.Text()))
        return ReadLocalFile(feed.url);
    return DownloadFeed(feed.url, context);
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

int ReadItem(int isAttribute, const XmlNode& node, const WideString& name, const WideString& /*value*/,
             void* context, XmlDocument& document) {
    if (isAttribute || !context)
        return 0;
    if (name.CompareNoCase(u"item") != 0 && name.CompareNoCase(u"entry") != 0)
        return 0;
    auto& state = *static_cast<ItemScanState*>(context);
    Feed& feed = *state.feed;

    auto post = std::make_unique<Post>();
    post->crc = PostIdentity(document, node);

    post->title = ValueAt(document, u"title", node);
    if (post->title.IsEmpty()) {
        unsigned position = static_cast<unsigned>(feed.posts.Count()) + 1;
        state.strings->FormatResourceString(post->title, kStringUntitledItem, position);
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
    if (post->link.IsEmpty())
        post->link = feed.url;

    post->dateText = PostDateText([&](const char16_t* path) { return ValueAt(document, path, node); });
    post->date = ParseFeedDate(post->dateText);

    post->enclosureUrl = ValueAt(document, u"enclosure\\url", node);
    if (!post->enclosureUrl.IsEmpty()) {
        // Markup-safe for the attribute value and the link text.
        WideString url;
        url.AssignUtf8(EscapeHtml(post->enclosureUrl.Utf8()));
        if (!post->text.IsEmpty())
            post->text.Append(u"<br><br>");
        post->text.Append(u"<a href=\"");
        post->text.Append(url);
        post->text.Append(
            u"\" style=\"text-decoration: none\"><font color=\"#588FBC\" "
            u"style=\"font:@NIMBO_DETAILS_ENTRY_FONT_SIZE@ tahoma,verdana\">");
        post->text.Append(url);
        post->text.Append(u"</font></a>");
    }

    ReadTracker::Verdict verdict = state.tracker.Visit(std::move(post));
    if (verdict.isNew)
        *state.newCount += 1;
    if (verdict.inPopup && verdict.post)
        AddPopupCell(*state.cellTemplate, *state.popupCells, *verdict.post);
    return 0;
}

RefreshResult RefreshFeedFromText(Feed& feed, WideString text, WideString& popupCells,
                                  const WideString& cellTemplate, int32_t& newCount,
                                  const RefreshContext& context) {
    RepairText(text);

    std::unique_ptr<LocalizedStrings> ownStrings;
    LocalizedStrings* strings = context.strings;
    if (!strings) {
        ownStrings = std::make_unique<LocalizedStrings>();
        strings = ownStrings.get();
    }
    const int32_t popupSeconds = context.state ? context.state->popupSeconds : 300;
    ItemScanState state(popupSeconds, feed, cellTemplate, popupCells, newCount, *strings);

    // Counts drop to nothing first; the old posts go only when there is something new to read.
    state.tracker.Begin(feed, !text.IsEmpty());
    if (text.IsEmpty())
        return RefreshResult::NoData;

    XmlDocument document;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals))
        return RefreshResult::NotParsed;
    WideString decoded;
    if (!document.LoadText(ChooseParseText(text, decoded)))
        return RefreshResult::NotParsed;
    // The byte text is not needed any more; a large feed should not be held twice.
    text = WideString();
    decoded = WideString();

    {
        WideString title;
        WideString link;
        WideString imageUrl(feed.imageUrl);  // a format without an image keeps the old one
        ReadChannelInfo(document, feed.url, title, link, imageUrl);
        feed.SetChannel(std::move(title), std::move(link), std::move(imageUrl));
    }
    if (context.discoverFavicon)
        context.discoverFavicon(feed, document);

    document.Enumerate(PathsOf(DetectFeedFormat(document)).container, ReadItem, &state);
    state.tracker.Finish();
    document.CloseDocument();
    return RefreshResult::Parsed;
}

RefreshResult RefreshFeed(Feed& feed, WideString& popupCells, const WideString& cellTemplate,
                          int32_t& newCount, const RefreshContext& context) {
    WideString text = FetchFeedText(feed, context);
    // A download given up because the cycle was asked to stop says nothing about the feed:
    // it keeps its posts, counts and marks as they were, like the feeds the cycle did not
    // reach, instead of showing no unread posts until the next check.
    if (text.IsEmpty() && context.stopFlag && context.stopFlag->load())
        return RefreshResult::NoData;
    return RefreshFeedFromText(feed, std::move(text), popupCells, cellTemplate, newCount, context);
}

}  // namespace nimbo
