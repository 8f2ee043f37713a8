#pragma once

#include <functional>

#include "foundation/WideString.h"
#include "model/Feed.h"

namespace nimbo {

class TaskbarInfoPageList;

// Template ids of the popup page and of one post title cell.
constexpr int kTemplatePopupPage = 108;
constexpr int kTemplatePopupCell = 109;

// Put in front of every title cell but a feed's first.
inline constexpr const char16_t* kPopupCellSeparator =
    u"<img border=\"0\" src=\"res://Nimbo.exe/IDR_DOTS\" height=\"@NIMBO_IMAGE_SCALE_9@\">&nbsp;&nbsp;&nbsp;";

// Removes active content from a value that came from a feed before it goes into a page.
// Until a sanitizer is installed values pass unchanged. Installing is meant for start-up,
// before workers run; reading it is safe from any thread.
using FeedHtmlSanitizer = WideString (*)(const WideString& value);
void InstallFeedHtmlSanitizer(FeedHtmlSanitizer sanitizer);
WideString SanitizeFeedValue(const WideString& value);
// The same cleaning handed in by the caller; an empty one falls back to the installed sanitizer.
using FeedValueCleaner = std::function<WideString(const WideString& value)>;

// A value placed between the single quotes of a script call inside a double-quoted
// attribute: backslashes doubled, quotes escaped, and "&" written as "&amp;" so that a
// character reference in the value cannot end the script string when the attribute is
// decoded.
WideString EscapeForScriptAttribute(const WideString& value);

// Appends the post's title cell (the cell template filled) to the feed's cells. A post made
// with its shown forms brings its cleaned title; others are cleaned here.
void AddPopupCell(const WideString& cellTemplate, WideString& popupCells, const Post& post);

// The popup page of one feed: the page template with the feed's url, title and cells.
WideString BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells);
// The same, appended to the page list.
void BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                    TaskbarInfoPageList& pages, const FeedValueCleaner& clean = {});

}  // namespace nimbo
