/*
 * Builds a feed's popup page in two stages: post titles are filled into cells that pile up in one
 * string, then that string goes into the page template with the feed's URL and title. The free
 * functions take the templates from the caller, while TemplatePopupMarkup keeps a loaded pair and
 * runs the same code.
 */
#include "views/PopupPage.h"

#include "foundation/Escaping.h"
#include "foundation/Resources.h"
#include "model/TaskbarInfoPage.h"
#include "views/PageTemplate.h"
#include "views/PageValue.h"

namespace nimbo {

WideString EscapeForScriptAttribute(const WideString& value) {
    return ScriptStringAttributeValue(value.Text());
}

void AddPopupCell(const WideString& cellTemplate, WideString& popupCells, const Post& post) {
    WideString title = post.shown ? post.shown->popupTitle : PageHtmlValue(post.title.Text(), nullptr);
    // Cells already present mean this is not the first, so the separator goes in front of the
    // title, inside the new cell. Its @NIMBO_IMAGE_SCALE_9@ survives the fill, because inserted
    // values are not searched, and is replaced when the page is shown.
    if (!popupCells.IsEmpty()) {
        WideString separated(kPopupCellSeparator);
        separated.Append(title);
        title = std::move(separated);
    }
    // One pass: the title's text is never read for placeholders.
    PageFiller fill;
    fill.SetView(u"@NIMBO_TASKBARINFO_TITLE@", title.View());
    fill.FillInto(cellTemplate, popupCells);
}

namespace {

WideString FillPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells) {
    // One pass, with the page's script nonce and handlers in its policy. What the popup fills
    // in when it shows the page (the next page's number, the image scales) stays for then.
    PageFiller fill;
    // The escaped URL and cleaned title are temporaries, so the filler has to own them through
    // Set. The cells outlive the fill and are only viewed, which saves copying a long string.
    fill.Set(u"@NIMBO_TASKBARINFO_URL@", EscapeForScriptAttribute(feed.Url()));
    fill.Set(u"@NIMBO_TASKBARINFO_FEED@", PageHtmlValue(feed.Title().Text(), nullptr));
    fill.SetView(u"@NIMBO_TASKBARINFO_ENTRIES@", popupCells.View());
    return fill.Fill(pageTemplate);
}

}  // namespace

WideString BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells) {
    return FillPopupPage(pageTemplate, feed, popupCells);
}

void BuildPopupPage(const WideString& pageTemplate, const Feed& feed, const WideString& popupCells,
                    TaskbarInfoPageList& pages) {
    pages.Add(FillPopupPage(pageTemplate, feed, popupCells));
}

std::unique_ptr<const PopupMarkup> TemplatePopupMarkup::ForLanguage(uint16_t language) {
    // Load results are not checked: a template that cannot be loaded leaves its string empty, and
    // an object is returned all the same.
    WideString pageTemplate;
    WideString cellTemplate;
    LoadTextResource(pageTemplate, kTemplatePopupPage, kResourceTypeHtml, language);
    LoadTextResource(cellTemplate, kTemplatePopupCell, kResourceTypeHtml, language);
    return std::make_unique<const TemplatePopupMarkup>(std::move(pageTemplate), std::move(cellTemplate));
}

void TemplatePopupMarkup::AddCell(WideString& cells, const Post& post) const {
    AddPopupCell(cell_, cells, post);
}

WideString TemplatePopupMarkup::Page(const Feed& feed, const WideString& cells) const {
    return FillPopupPage(page_, feed, cells);
}

}  // namespace nimbo
