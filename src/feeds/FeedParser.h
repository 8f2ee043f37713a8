#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "app/Feed.h"
#include "app/ReadTracking.h"
#include "foundation/WideString.h"
#include "foundation/XmlBackend.h"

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

// Looks for icons once the document is loaded (may be left empty: the feed's icon then
// stays as it was).
using FaviconDiscovery = std::function<void(Feed& feed, XmlDocument& document)>;

// What a refresh needs from the controller. Nothing here is global; a missing client or
// string table is replaced by one made for the call.
struct RefreshContext {
    HttpClient* httpClient = nullptr;  // the check worker's client
    const AppState* state = nullptr;   // popupSeconds; 300 when none is given
    LocalizedStrings* strings = nullptr;
    const std::atomic<bool>* stopFlag = nullptr;  // aborts a download in progress
    void* ownerWindow = nullptr;                  // owner of a proxy credentials dialog
    FaviconDiscovery discoverFavicon;
};

// How far a refresh got. The check cycle does not need it; diagnostics do.
enum class RefreshResult {
    NoData,     // nothing was read: the old posts stay
    NotParsed,  // the text was no XML document: the feed has no posts now
    Parsed,     // the document was read (it may still have had no items)
};

// The state ReadItem updates while the item container is enumerated: one per refresh. The
// crc bookkeeping (previous and new newest post, whether new posts are still being counted,
// whether the read mark was reached, whether an item was seen) is the tracker's.
struct ItemScanState {
    ItemScanState(int32_t seconds, Feed& scannedFeed, const WideString& cells, WideString& popup,
                  int32_t& sharedNewCount, LocalizedStrings& table)
        : popupSeconds(seconds),
          tracker(seconds),
          cellTemplate(&cells),
          popupCells(&popup),
          feed(&scannedFeed),
          newCount(&sharedNewCount),
          strings(&table) {}

    int32_t popupSeconds;
    ReadTracker tracker;
    const WideString* cellTemplate;
    WideString* popupCells;
    Feed* feed;
    int32_t* newCount;  // the cycle's count of posts new since the previous check
    LocalizedStrings* strings;
};

// Downloads (or reads) the feed's document and rebuilds its posts, counts and channel
// data. Appends the popup cells of the posts the popup lists to popupCells and adds the
// posts new since the previous check to newCount. A download that a stop request cut short
// leaves the feed exactly as it was.
RefreshResult RefreshFeed(Feed& feed, WideString& popupCells, const WideString& cellTemplate,
                          int32_t& newCount, const RefreshContext& context);

// The rebuilding alone, from text already fetched (byte text, one unit per byte, or decoded
// text): what RefreshFeed does after the download.
RefreshResult RefreshFeedFromText(Feed& feed, WideString text, WideString& popupCells,
                                  const WideString& cellTemplate, int32_t& newCount,
                                  const RefreshContext& context);

// True for a location read from the file system: an absolute path, or a path with a drive.
bool IsLocalFeedLocation(const char16_t* location);

// The document's raw text as byte text: a local file's bytes, or an HTTP body whatever its
// status. Empty when nothing could be read.
WideString FetchFeedText(const Feed& feed, const RefreshContext& context);

FeedFormat DetectFeedFormat(XmlDocument& document);

// Title and link fall back to the url; the image is "" when the document has none, and is
// left alone for Atom, which has no channel image.
void ReadChannelInfo(XmlDocument& document, const WideString& url, WideString& title, WideString& link,
                     WideString& image);

// Enumeration callback over the item container; context is an ItemScanState. Always 0, so
// every child is visited.
int ReadItem(int isAttribute, const XmlNode& node, const WideString& name, const WideString& value,
             void* context, XmlDocument& document);

// Inside every iframe, "position:absolute" becomes "position_:absolute", so that a frame
// in a post cannot lay itself over the page.
void DefuseIframePositions(WideString& text);

}  // namespace nimbo
