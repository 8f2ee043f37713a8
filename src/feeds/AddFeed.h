#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WideString.h"
#include "model/FeedList.h"

namespace nimbo {

class HttpClient;

// What adding feeds needs from the controller. The controller implements it; tests give a
// recording stand-in.
class FeedListHost {
public:
    virtual ~FeedListHost() = default;
    // Rebuilds the overview and details pages after the feed list changed.
    virtual void RebuildPages() = 0;
    // Saves the feed list and the settings.
    virtual void SaveAll() = 0;
    // The window that owns any proxy credentials dialog; may be none.
    virtual void* OwnerWindow() { return nullptr; }
};

// The state of one adding, shared by the OPML import it may start and the files that
// import names in turn.
struct FeedAddContext {
    FeedAddContext(FeedList& list, FeedListHost& listHost, HttpClient* client = nullptr)
        : feedList(list), host(listHost), httpClient(client) {}

    FeedList& feedList;
    FeedListHost& host;
    HttpClient* httpClient;  // for OPML URLs; a client of its own is made when none is given

    // OPML files met during the current top-level import (canonical paths or URLs), so a
    // file that names itself, directly or through others, is read only once.
    std::vector<std::string> importedFiles;
    int importDepth = 0;  // nesting of the files being read right now
    int remoteDepth = 0;  // how many of them came from the network
};

// The location form of a text: a leading "file://" (any case) removed and the rest
// percent-decoded, so "file:///home/a/f.xml" becomes "/home/a/f.xml". Other texts stay.
void NormalizeFeedText(WideString& text);

// True when the text names an OPML file: its extension is exactly ".opml" or its file
// name is exactly "subscriptions.xml".
bool IsOpmlText(const char16_t* text);

// True for a local location: an absolute path, or a path with a drive ("C:\").
bool IsLocalLocation(const char16_t* text);

// Adds a typed, dropped or imported text. A text naming an OPML file is imported instead.
// append 1 (import) puts a new feed at the tail and leaves rebuilding and saving to the
// import; append 0 (the user's own text) puts it at the head, rebuilds the pages and saves.
// Returns the number of feeds added (for an OPML file, every feed it brought in).
int AddFeedText(FeedAddContext& context, const char16_t* text, int append, uint32_t colors);

}  // namespace nimbo
