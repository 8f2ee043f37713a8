#include "views/PostExport.h"

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/AppState.h"
#include "app/Feed.h"
#include "app/FeedList.h"
#include "foundation/Ascii.h"
#include "foundation/BuildConfig.h"
#include "foundation/Escaping.h"
#include "foundation/FileSystem.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "views/DetailsPage.h"
#include "views/PageTemplate.h"
#include "views/Sanitizer.h"

namespace nimbo {

namespace {

constexpr int kStringPrintPost = 26;
constexpr int kStringMailPost = 27;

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

// The mail body takes the post's own values: it is plain text for a mail program, and the
// page forms would write "&" in a link as "&amp;". The steps and their order are those of
// a page entry, so the values' own placeholders fare as they do there.
WideString MailEntry(const Post& post, const AppState& state, LocalizedStrings& strings) {
    WideString entry(kMailTextTemplate);
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_TITLE@", post.title);
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_TEXT@", post.text);
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_SHORT@", MakeShortText(post.text.Text()));
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_LINK@", post.link);
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_LINK_NAME@", LinkNameValue(post.link.Text()));
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_DATE@", post.dateText);
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_DOTS@",
                       post.dateText.IsEmpty() ? u"" : kDateSeparatorFragment);
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_COLOR@", u"#EBEBEB");
    ReplacePlaceholderNumber(entry, u"@NIMBO_DETAILS_ENTRY_ITEM@", 0);
    ReplaceDetailsFontSizes(entry, static_cast<unsigned>(state.fontSize));
    WideString text;
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_PRINT@",
                       strings.LoadResourceString(kStringPrintPost, text));
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_ENTRY_MAIL@",
                       strings.LoadResourceString(kStringMailPost, text));
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_CONTROLS@", u"none");
    ReplacePlaceholder(entry, u"@NIMBO_DETAILS_MARK_POST_AS_READ_CONTROL@", u"none");
    return entry;
}

// The value of the escape "%XX" at pos, or -1.
int EscapedByteAt(const WideString& text, int pos) {
    if (pos < 0 || pos + 2 >= text.Length() || text.GetAt(pos) != u'%')
        return -1;
    int hi = HexDigitValue(text.GetAt(pos + 1));
    int lo = HexDigitValue(text.GetAt(pos + 2));
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Where to cut an escaped URL at most at limit without splitting an escape or the escapes
// of one UTF-8 character. Everything before start is plain.
int MailCutPosition(const WideString& url, int limit, int start) {
    int cut = limit;
    if (cut - 1 >= start && url.GetAt(cut - 1) == u'%')
        cut -= 1;
    else if (cut - 2 >= start && url.GetAt(cut - 2) == u'%')
        cut -= 2;
    // Step back over continuation bytes to the character's first byte.
    int lead = cut;
    int continuations = 0;
    while (lead - 3 >= start) {
        int byte = EscapedByteAt(url, lead - 3);
        if (byte < 0x80 || byte > 0xBF)
            break;
        lead -= 3;
        ++continuations;
    }
    int first = EscapedByteAt(url, lead - 3);
    if (first >= 0xC0) {
        int length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
        if (continuations + 1 < length)
            return lead - 3;  // the character would be cut: leave it out whole
    }
    return cut;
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

int BuildPostExport(PageContext& context, int i, WideString& output, PostExportKind kind) {
    if (!context.feeds || !context.state || !context.strings || i < 0)
        return 0;
    FeedList& feeds = *context.feeds;
    const AppState& state = *context.state;
    WideString entryTemplate;
    if (kind == PostExportKind::PrintPage) {
        WideString entry;
        if (!LoadPageTemplate(kTemplateDetailsEntry, entry))
            return 0;
        entryTemplate = PrintPagePrefix();
        entryTemplate.Append(entry);
        entryTemplate.Append(kPrintPageSuffix);
    }
    SharedLock lock(feeds);
    Feed* feed = state.selectedUrl.IsEmpty() ? nullptr : feeds.FindFeed(state.selectedUrl.Text());
    if (feed && feed->loaded) {
        if (kind == PostExportKind::PrintPage) {
            BuildDetailsEntries(DetailsMode::Text, entryTemplate, output, *feed, i, state, *context.strings);
        } else {
            SharedLock holdPosts(feed->posts);
            if (const Post* post = PostAt(*feed, i))
                output.Append(MailEntry(*post, state, *context.strings));
        }
    }
    return output.IsEmpty() ? 0 : 1;
}

void ReplaceForbiddenFileNameCharacters(WideString& name) {
    char16_t* buffer = name.Buffer();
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
    ReplaceForbiddenFileNameCharacters(name);
    if (name.IsEmpty() || name == u"." || name == u"..")
        name = u"_";
    return name;
}

WideString ImageReference(const char16_t* savedBaseName, const char16_t* imageName) {
    WideString reference(savedBaseName ? savedBaseName : u"");
    reference.Append(u"_files/");
    reference.Append(imageName ? imageName : u"");
    // "#" and "?" would end the path part when the browser reads the reference back.
    reference.Replace(u"%", u"%25");
    reference.Replace(u"#", u"%23");
    reference.Replace(u"?", u"%3F");
    return reference;
}

WideString SaveBasePath(const char16_t* path) {
    WideString base(path ? path : u"");
    const char16_t* extension = ExtensionPart(base.Text());
    if (extension)
        base.Truncate(static_cast<int>(extension - base.Text()));
    return base;
}

WideString MailUrl(const WideString& text) {
    // The text's own "%" and "#" are escaped as well: a raw "#" would end the body at the
    // URL's fragment (feed HTML is full of "&#8217;"), and a raw "%" would be read back as an
    // escape. The rest is the common percent encoding.
    WideString encoded;
    WideString run;
    auto flush = [&encoded, &run]() {
        if (run.IsEmpty())
            return true;
        if (!PercentEncode(run))
            return false;
        encoded.Append(run);
        run = WideString();
        return true;
    };
    for (char16_t unit : text.View()) {
        if (unit != u'%' && unit != u'#') {
            run.AppendChar(unit);
            continue;
        }
        if (!flush())
            return WideString();
        encoded.Append(unit == u'%' ? u"%25" : u"%23");
    }
    if (!flush())
        return WideString();
    WideString url(kMailUrlPrefix);
    const int start = url.Length();
    url.Append(encoded);
    if (url.Length() > kMailUrlLimit) {
        url.Truncate(MailCutPosition(url, kMailUrlLimit, start));
        url.Append(kMailCutMarker);
    }
    return url;
}

int Print(CommandContext& context, int i) {
    if (!context.pages)
        return 0;
    PageContext& pages = *context.pages;
    WideString page;
    if (!BuildPostExport(pages, i, page, PostExportKind::PrintPage) || !pages.createHost)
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
    WideString text;
    if (!BuildPostExport(*context.pages, i, text, PostExportKind::MailText))
        return 0;
    WideString url = MailUrl(text);
    return OpenExternal(*context.host, url.Text());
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
    if (!pages.createHost)
        return 0;
    std::unique_ptr<BrowserHost> host = pages.createHost();
    if (!host ||
        !host->CreateBrowser(pages.mainWindow, kSaveJobOptions, {}, nullptr, nullptr, nullptr, nullptr))
        return 0;
    host->SetVisible(false);
    host->LoadHtml(page);

    const WideString base = SaveBasePath(path.Text());
    WideString folder(base);
    folder.Append(u"_files");
    CreateFolderPath(folder.Text(), false);  // when it fails, every download below fails too
    const WideString savedName(FileNamePart(base.Text()));

    std::unique_ptr<HttpClient> ownClient;
    HttpClient* client = context.httpClient;
    if (!client) {
        ownClient = std::make_unique<HttpClient>();
        client = ownClient.get();
    }
    for (int index = 0;; ++index) {
        ElementRef image = host->FindElementByTag(u"img", index);
        if (!image)
            break;
        WideString source;
        if (!image->GetSource(source) || source.Length() < 4 || source.CompareNoCase(u"http", 4) != 0)
            continue;
        WideString name = ImageFileName(source.Text());
        WideString local(folder);
        local.Append(u"/");
        local.Append(name);
        int status = 0;
        int downloaded = client->DownloadToFile(source.Text(), kExportUserAgent, local, nullptr, nullptr,
                                                kImageRequestHeaders, -1, &status, -1);
        if (downloaded && (status == 200 || status == 206))
            image->SetSource(ImageReference(savedName.Text(), name.Text()).Text());
    }

    int written = 0;
    WideString markup;
    if (host->GetDocumentHtml(markup)) {
        // UTF-8 is this system's 8-bit code page; it also carries every character.
        std::string bytes = markup.Utf8();
        written = ReplaceFileAtomically(path.Text(), bytes.data(), bytes.size());
    }
    host->DestroyBrowser();
    return written;
}

}  // namespace nimbo
