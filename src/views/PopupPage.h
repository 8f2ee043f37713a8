#pragma once

#include <cstdint>
#include <memory>

#include "feeds/PopupMarkup.h"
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

// A value placed between the single quotes of a script call inside a double-quoted
// attribute: backslashes doubled, quotes escaped, and "&" written as "&amp;" so that a
// character reference in the value cannot end the script string when the attribute is
// decoded.
WideString EscapeForScriptAttribute(const WideString& value);

// Appends the post's title cell (the cell template filled) to the feed's cells. A post made
// with its shown forms brings its cleaned title; others are cleaned here.
void AddPopupCell(const WideString& cellTemplate, WideString& popupCells, const Post& post);

// The popup page of one feed: the page template with the feed's url, cleaned title and cells.
WideString BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells);
// The same, appended to the page list.
void BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                    TaskbarInfoPageList& pages);

// The popup markup the check writes its pages with: the two templates filled as above.
class TemplatePopupMarkup final : public PopupMarkup {
public:
    TemplatePopupMarkup(WideString pageTemplate, WideString cellTemplate)
        : page_(std::move(pageTemplate)), cell_(std::move(cellTemplate)) {}
    // The templates of the language; a template that is missing stays empty, and so do
    // its cells and pages.
    static std::unique_ptr<const PopupMarkup> ForLanguage(uint16_t language);

    void AddCell(WideString& cells, const Post& post) const override;
    WideString Page(const Feed& feed, const WideString& cells) const override;

private:
    WideString page_;
    WideString cell_;
};

}  // namespace nimbo
