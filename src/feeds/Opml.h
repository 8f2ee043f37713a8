#pragma once

#include <cstdint>

#include "feeds/AddFeed.h"
#include "foundation/XmlBackend.h"
#include "model/FeedList.h"

namespace nimbo {

class LocalizedStrings;
class XmlDocument;

// String ids of the export's save dialog.
constexpr int kStringOpmlFilter = 37;   // "OPML Files|*.opml*|All Files|*.*||"
constexpr int kStringExportTitle = 38;  // "Export Feed List"

// Nested OPML files read at most this deep, and at most this many per import, so a
// server that makes up new file names for every request cannot keep an import going.
constexpr int kMaxOpmlNesting = 8;
constexpr int kMaxOpmlFiles = 64;

// Asks for a target with the save dialog and writes every real feed of the list to it as
// an OPML outline: its title as text and title (its URL while no title is known), and its
// labels as categories ("/Nimbo/Red,/Nimbo/Blue"). 1 when the file was written; a cancelled
// dialog or a failure writes nothing (the file is replaced atomically).
int ExportOpml(FeedList& feedList, LocalizedStrings& strings);

// Reads the OPML file at a local path or a URL and adds each of its feeds at the tail of
// the list, labelling the feeds of each folder with the next colour bit; a feed whose
// categories name labels the way an export writes them gets those labels instead. When a document
// was read, the pages are rebuilt and everything is saved. Returns the number of feeds
// added, or -1 when nothing could be read (unreachable, not XML, no opml body, or a file
// that is already part of this import).
int ImportOpml(FeedAddContext& context, const char16_t* text);

// The state ImportOutline walks with: the colour bit for the next folder's feeds.
struct OpmlImport {
    FeedAddContext* adding = nullptr;
    uint32_t folderLabel = 0;
    int feedsAdded = 0;
};

// Enumerate callback over the children of an OPML body or folder; context is an
// OpmlImport. Always 0, so the walk goes on.
int ImportOutline(int isAttribute, const XmlNode& node, const WideString& name, const WideString& value,
                  void* context, XmlDocument& document);

}  // namespace nimbo
