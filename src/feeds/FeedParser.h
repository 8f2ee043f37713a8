#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feeds/PopupMarkup.h"
#include "foundation/WideString.h"
#include "foundation/XmlBackend.h"
#include "model/Feed.h"
#include "model/ReadTracking.h"

namespace nimbo {

class AppState;
class HttpClient;
class LocalizedStrings;
class XmlDocument;

// String 1: the title of an item without one, with its 1-based position.
constexpr int kStringUntitledItem = 1;

// The user agent of every feed download.
inline constexpr const char16_t* kFeedUserAgent = u"Nimbo RSS Reader";

// The three document formats, tried in this order.
enum class FeedFormat { Rdf, Atom, Rss };

// Looks for icons once the document is read; documentIcon is the document's own icon, trimmed
// (may be empty). May be left empty: the feed's icon then stays as it was.
using FaviconDiscovery = std::function<void(Feed& feed, const WideString& documentIcon)>;

// Makes the pages' forms of a post; feedBase is the feed's site, else the feed itself.
using PostShower =
    std::function<std::shared_ptr<const ShownPost>(const Post& post, const char16_t* feedBase)>;

// What a refresh needs from the controller. Nothing here is global; a missing client or
// string table is replaced by one made for the call.
struct RefreshContext {
    HttpClient* httpClient = nullptr;  // the check worker's client
    const AppState* state = nullptr;   // popupSeconds; 300 when none is given
    LocalizedStrings* strings = nullptr;
    const std::atomic<bool>* stopFlag = nullptr;  // aborts a download in progress
    void* ownerWindow = nullptr;                  // owner of a proxy credentials dialog
    FaviconDiscovery discoverFavicon;
    PostShower showPost;  // none: posts are made without their shown forms
};

// How far a refresh got. The check cycle does not need it; diagnostics do.
enum class RefreshResult {
    NoData,     // nothing was read: the old posts stay
    NotParsed,  // the text was no XML document: the feed has no posts now
    Parsed,     // the document was read (it may still have had no items)
};

// Downloads (or reads) the feed's document and rebuilds its posts, counts and channel
// data, and records how that went as the feed's outcome. Appends the popup cells of the posts the
// popup lists to popupCells (none without a popup markup) and adds the posts new since the previous
// check to newCount. A download that a stop request cut short leaves the feed exactly as it was.
RefreshResult RefreshFeed(Feed& feed, WideString& popupCells, const PopupMarkup* popup, int32_t& newCount,
                          const RefreshContext& context);

// The rebuilding alone, from text already fetched (byte text, one unit per byte, or decoded
// text): what RefreshFeed does after the download.
RefreshResult RefreshFeedFromText(Feed& feed, WideString text, WideString& popupCells,
                                  const PopupMarkup* popup, int32_t& newCount, const RefreshContext& context);

// One document read into posts, apart from any feed of the model: what a check does with an
// answer before it takes a lock.
struct ParsedFeed {
    RefreshResult result = RefreshResult::NoData;
    WideString title;  // the channel's, falling back to the url
    WideString link;
    WideString imageUrl;  // only for a format with a channel image
    bool hasImage = false;
    WideString documentIcon;                         // the document's own icon (Atom), trimmed; may be empty
    std::vector<std::shared_ptr<const Post>> posts;  // document order
    int errorLine = 0;                               // NotParsed: where the parser gave up, and why
    std::string errorText;
    bool looksLikeHtml = false;  // NotParsed: the text is a web page rather than a feed
    bool recovered = false;      // Parsed: read in recovery mode; errorLine/errorText say why
};

// Reads text (byte text or decoded) as a document of the feed at url. Thread-safe: it uses
// nothing of the model. The strings give the untitled items' titles. contentType is the
// answer's Content-Type header, if any: its charset counts where the document names none.
ParsedFeed ParseFeedText(WideString text, const WideString& url, LocalizedStrings& strings,
                         const PostShower& showPost = {}, const std::string& contentType = {});

// What a read document says about the feed: Loaded, XmlError (with line and message) or
// NotAFeed for a web page; for no text at all, BadAnswer from a server (httpStatus not 0)
// or ReadFailed from a file.
FeedOutcome DocumentOutcome(const ParsedFeed& parsed, int httpStatus);

// Applies a read document to its feed: channel data, posts, counts, popup cells, exactly as
// a refresh with the same text would. The caller holds the list's lock (shared is enough).
// A NoData result drops the counts and keeps the posts, as a failed download does.
void ApplyParsedFeed(Feed& feed, ParsedFeed&& parsed, WideString& popupCells, const PopupMarkup* popup,
                     int32_t& newCount, int32_t popupSeconds);

// Walks the feed's own posts again as if its last document had arrived once more (a 304):
// counts and popup cells as a refresh with that document would give them.
void ReapplyPosts(Feed& feed, WideString& popupCells, const PopupMarkup* popup, int32_t& newCount,
                  int32_t popupSeconds);

// True for a location read from the file system: an absolute path, or a path with a drive.
bool IsLocalFeedLocation(const char16_t* location);

// A local feed file's bytes as byte text; empty when it is no regular file or cannot be read.
WideString ReadLocalFeedFile(const WideString& path);

// The document's raw text as byte text: a local file's bytes, or an HTTP body whatever its
// status. Empty when nothing could be read.
WideString FetchFeedText(const Feed& feed, const RefreshContext& context);
// The same; status receives the HTTP status, or HttpClient's error code when no answer
// arrived (0 for a file).
WideString FetchFeedText(const Feed& feed, const RefreshContext& context, int& status);

FeedFormat DetectFeedFormat(XmlDocument& document);
// True when the document's root is a feed's: rss, feed or rdf:RDF.
bool HasFeedRoot(XmlDocument& document);

// Title and link fall back to the url; the image is "" when the document has none, and is
// left alone for Atom, which has no channel image.
void ReadChannelInfo(XmlDocument& document, const WideString& url, WideString& title, WideString& link,
                     WideString& image);

// Inside every iframe, "position:absolute" becomes "position_:absolute", so that a frame
// in a post cannot lay itself over the page.
void DefuseIframePositions(WideString& text);

}  // namespace nimbo
