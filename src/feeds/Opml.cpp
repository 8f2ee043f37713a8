#include "feeds/Opml.h"

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/Ascii.h"
#include "foundation/BuildConfig.h"
#include "foundation/FetchUrl.h"
#include "foundation/FileHandle.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/Shell.h"
#include "foundation/XmlDocument.h"
#include "model/ColorLabels.h"

namespace nimbo {

namespace {

constexpr char16_t kUserAgent[] = u"Nimbo RSS Reader";
// An OPML list is small; anything far bigger is not one and is not read into memory.
constexpr int64_t kMaxOpmlBytes = 64 * 1024 * 1024;

// All bytes of a local file, one unit per byte; empty when it cannot be read.
void ReadLocalFile(const char16_t* path, WideString& bytes) {
    bytes.Assign(u"");
    FileHandle file;
    if (!file.Open(path, kOpenRead))
        return;
    int64_t size = file.Size();
    if (size <= 0 || size > kMaxOpmlBytes)
        return;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!file.Read(buffer.data(), buffer.size()))
        return;
    bytes.AssignBytes(buffer.data(), static_cast<int>(buffer.size()));
}

// The body of an http or https URL as byte text, whatever the status; empty when the
// transfer failed or was cut short.
void FetchOpml(FeedAddContext& context, const char16_t* url, WideString& bytes) {
    bytes.Assign(u"");
    FetchOptions options;
    options.userAgent = kUserAgent;
    options.client = context.httpClient;
    options.ownerWindow = context.host.OwnerWindow();
    FetchResult fetched = FetchUrl(WideString(url), options);
    if (fetched.net)
        bytes = fetched.ByteText();
}

// Bytes that name no encoding, by a byte order mark or in their declaration, are UTF-8 to
// an XML reader. Handed over one unit per byte they would pass for decoded text, and every
// non-ASCII character would come out as several Latin-1 ones; so valid UTF-8 of that kind is
// decoded first. Everything else stays byte text for the declaration to decode.
void DecodeUndeclaredUtf8(WideString& bytes) {
    std::u16string_view view = bytes.View();
    if (view.empty() || view[0] == 0xEF || view[0] == 0xFE || view[0] == 0xFF || view[0] == 0 ||
        (view.size() > 1 && view[1] == 0))
        return;  // a byte order mark, or UTF-16 or UTF-32 without one
    if (view.starts_with(u"<?xml")) {
        size_t end = view.find(u"?>");
        if (view.substr(0, end).find(u"encoding") != std::u16string_view::npos)
            return;
    }
    std::string raw(view.size(), '\0');
    bool ascii = true;
    for (size_t i = 0; i < view.size(); ++i) {
        if (view[i] > 0xFF)
            return;  // already decoded
        raw[i] = static_cast<char>(view[i]);
        ascii = ascii && view[i] < 0x80;
    }
    if (ascii || !g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr))
        return;
    WideString text;
    if (text.AssignUtf8(raw))
        bytes = std::move(text);
}

// The name a file is known by during one import: the resolved path of a local file, the
// text of a URL.
std::string ImportKey(const char16_t* text, bool local) {
    std::string path = WideString(text).Utf8();
    if (local) {
        if (char* resolved = realpath(path.c_str(), nullptr)) {
            path = resolved;
            free(resolved);
        }
    }
    return path;
}

// Marks one file as being read and undoes the nesting counts when it is done.
class ImportScope {
public:
    ImportScope(FeedAddContext& context, bool remote) : context_(context), remote_(remote) {
        ++context_.importDepth;
        if (remote_)
            ++context_.remoteDepth;
    }
    ~ImportScope() {
        --context_.importDepth;
        if (remote_)
            --context_.remoteDepth;
        if (context_.importDepth == 0)
            context_.importedFiles.clear();
    }
    ImportScope(const ImportScope&) = delete;
    ImportScope& operator=(const ImportScope&) = delete;

private:
    FeedAddContext& context_;
    bool remote_;
};

// A feed's labels travel in its outline's category attribute, a comma-separated list, as
// "/Nimbo/" and the label's name: a category of our own, so that the categories of lists
// written elsewhere leave their feeds with the labels of their folders.
constexpr std::u16string_view kLabelCategory = u"/Nimbo/";

bool IsAsciiBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string_view TrimBlanks(std::u16string_view text) {
    while (!text.empty() && IsAsciiBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsAsciiBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The category list of a feed's labels, in label order; empty for none.
WideString LabelCategories(uint32_t colors) {
    WideString list;
    for (int label = 0; label < kColorLabelCount; ++label) {
        if (!(colors & (1u << label)))
            continue;
        if (!list.IsEmpty())
            list.AppendChar(u',');
        list.Append(kLabelCategory.data(), static_cast<int>(kLabelCategory.size()));
        list.Append(kColorLabelNames[label]);
    }
    return list;
}

// The labels a category list names (any letter case, blanks around the items, the leading
// slash optional); 0 when it names none of ours.
uint32_t LabelsOfCategories(std::u16string_view list) {
    const std::u16string_view prefix = kLabelCategory.substr(1);
    uint32_t labels = 0;
    while (!list.empty()) {
        size_t comma = list.find(u',');
        std::u16string_view item = TrimBlanks(list.substr(0, comma));
        list = comma == std::u16string_view::npos ? std::u16string_view() : list.substr(comma + 1);
        if (item.starts_with(u'/'))
            item.remove_prefix(1);
        if (item.size() < prefix.size() || !EqualsNoCase(item.substr(0, prefix.size()), prefix))
            continue;
        item.remove_prefix(prefix.size());
        for (int label = 0; label < kColorLabelCount; ++label) {
            if (EqualsNoCase(item, std::u16string_view(kColorLabelNames[label])))
                labels |= 1u << label;
        }
    }
    return labels;
}

}  // namespace

int ExportOpml(FeedList& feedList, LocalizedStrings& strings) {
    WideString filter;
    WideString dialogTitle;
    strings.LoadResourceString(kStringOpmlFilter, filter);
    strings.LoadResourceString(kStringExportTitle, dialogTitle);
    WideString target(u"feeds.opml");
    if (!SaveFileDialog(filter.Text(), target, nullptr, dialogTitle.Text()))
        return 0;

    XmlDocument document;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals))
        return 0;
    WideString title(u"Exported feeds from Nimbo [");
    title.AppendUtf8(NIMBO_WEBSITE);
    title.AppendChar(u']');
    XmlNode opml, head, body;
    if (!document.AppendElement(XmlNode(), u"opml", u"", &opml) ||
        !document.SetAttribute(opml, u"version", u"1.0") ||
        !document.AppendElement(opml, u"head", u"", &head) ||
        !document.AppendElement(head, u"title", title.Text()) ||
        !document.AppendElement(opml, u"body", u"", &body))
        return 0;
    {
        SharedLock lock(feedList);
        for (Feed* feed = feedList.First(); feed; feed = FeedList::Next(feed)) {
            if (feed->IsPseudoFeed())
                continue;
            // A check may rewrite the title meanwhile; a feed never read is known by its URL.
            WideString name = feed->Title();
            if (TrimBlanks(name.View()).empty())
                name = feed->Url();
            WideString categories = LabelCategories(feed->colors);
            XmlNode outline;
            if (!document.AppendElement(body, u"outline", u"", &outline) ||
                !document.SetAttribute(outline, u"text", name.Text()) ||
                !document.SetAttribute(outline, u"title", name.Text()) ||
                !document.SetAttribute(outline, u"xmlUrl", feed->Url().Text()) ||
                !document.SetAttribute(outline, u"type", u"rss") ||
                (!categories.IsEmpty() && !document.SetAttribute(outline, u"category", categories.Text())))
                break;
        }
    }
    return document.SaveFile(target.Text());
}

int ImportOpml(FeedAddContext& context, const char16_t* text) {
    if (!text || !*text)
        return -1;
    bool local = IsLocalLocation(text);
    // A document from the network does not get to choose local files for us to read.
    if (local && context.remoteDepth > 0)
        return -1;
    if (context.importDepth >= kMaxOpmlNesting ||
        static_cast<int>(context.importedFiles.size()) >= kMaxOpmlFiles)
        return -1;
    std::string key = ImportKey(text, local);
    if (std::find(context.importedFiles.begin(), context.importedFiles.end(), key) !=
        context.importedFiles.end())
        return -1;  // names itself, directly or through others
    ImportScope scope(context, !local);
    context.importedFiles.push_back(std::move(key));

    XmlDocument document;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals))
        return -1;
    WideString bytes;
    if (local)
        ReadLocalFile(text, bytes);
    else
        FetchOpml(context, text, bytes);
    // The declaration decides the encoding of the bytes; without one they are UTF-8.
    DecodeUndeclaredUtf8(bytes);
    if (!document.LoadText(bytes))
        return -1;
    if (!document.GetValue(u"opml\\body", nullptr))
        return -1;  // not an OPML list: nothing changes, so nothing is rebuilt or saved

    OpmlImport import;
    import.adding = &context;
    document.Enumerate(u"opml\\body", ImportOutline, &import);
    context.host.RebuildPages();
    context.host.SaveAll();
    document.CloseDocument();
    return import.feedsAdded;
}

int ImportOutline(int isAttribute, const XmlNode& node, const WideString& name, const WideString&,
                  void* context, XmlDocument& document) {
    if (isAttribute || name.CompareNoCase(u"outline") != 0)
        return 0;
    auto* import = static_cast<OpmlImport*>(context);
    WideString url;
    if (document.GetValue(u"xmlUrl", &url, node)) {
        // Labels named by our own categories (an exported list) are the feed's labels;
        // otherwise it takes its folder's.
        WideString categories;
        uint32_t labels = 0;
        if (document.GetValue(u"category", &categories, node))
            labels = LabelsOfCategories(categories.View());
        import->feedsAdded +=
            AddFeedText(*import->adding, url.Text(), 1, labels != 0 ? labels : import->folderLabel);
        return 0;
    }
    // A folder: its feeds take the current bit, which moves on once the folder ends.
    if (import->folderLabel == 0)
        import->folderLabel = 1;
    document.Enumerate(u"", ImportOutline, context, node);
    import->folderLabel <<= 1;
    if (import->folderLabel > 256)
        import->folderLabel = 1;
    return 0;
}

}  // namespace nimbo
