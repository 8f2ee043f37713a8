#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "foundation/WideString.h"

namespace nimbo {

// Page templates (HTML resources of type 23). The popup's two templates, 108 and 109, are
// kTemplatePopupPage and kTemplatePopupCell in feeds/PopupPage.h.
constexpr int kTemplateOverviewEntry = 104;
constexpr int kTemplateDetailsPage = 105;
constexpr int kTemplateDetailsEntry = 106;
constexpr int kTemplateOverviewPage = 107;
constexpr int kTemplateDetailsBottom = 117;

// Loads a template afresh for one page build (never cached, so a language switch shows at
// the next build). Returns 1, or 0 with out empty when the template cannot be loaded.
int LoadPageTemplate(int id, WideString& out);

// --- Filling ---
// One page build's values and the filling of its templates.
//
// A template is walked once: each placeholder ("@NIMBO_NAME@") that has a value becomes that
// value, one without a value stays as it is, and the text a value brings is never searched
// for placeholders, so no feed text can ever put a value (or markup) where it was not asked
// for. While it walks, the filler reads the template's own markup: its script elements get
// the page's nonce, and its event handler attributes, as they read once filled, are allowed
// by hash. A template with a head gets the page's Content-Security-Policy right after its
// head tag, allowing those scripts and every handler this filler has filled so far: fill
// fragments and entries first and the page's own template last.
class PageFiller {
public:
    // The value is copied.
    void Set(std::u16string_view placeholder, const WideString& value);
    void Set(std::u16string_view placeholder, WideString&& value);
    void Set(std::u16string_view placeholder, const char16_t* value);  // null counts as empty
    // The value is used where it is: it must outlive the fills that use it.
    void SetView(std::u16string_view placeholder, std::u16string_view value);
    // The number in decimal ("-1", "0", "42").
    void SetNumber(std::u16string_view placeholder, int64_t value);
    // @NIMBO_FONT_SIZE_LARGE@ (fontSize + 1), @NIMBO_FONT_SIZE_SMALL@ (fontSize - 1) and
    // @NIMBO_DETAILS_ENTRY_FONT_SIZE@ (fontSize): the details page and its entries.
    void SetDetailsFontSizes(unsigned fontSize);
    // @NIMBO_OVERVIEW_ENTRY_FONT_SIZE@ (fontSize), @NIMBO_OVERVIEW_ENTRY_FONT_SIZE_SMALL@ (- 1).
    void SetOverviewFontSizes(unsigned fontSize);
    // Colour dots: for n = 1 to 9, "<prefix>n@" is "" when bit n - 1 of activeBits is set,
    // else "_i" (the pale image); "<prefix>n_PRESSED@" is "true" or "false" alike.
    void SetColorDots(const char16_t* prefix, uint32_t activeBits);
    // @NIMBO_IMAGE_SCALE_n@ for the scales of the overview and details pages.
    void SetImageScales(double scale);

    // The template filled.
    WideString Fill(const WideString& text);
    // The same, appended to out.
    void FillInto(const WideString& text, WideString& out);

    // The policy's meta element for what this filler has filled so far.
    WideString PolicyElement() const;

private:
    struct Value {
        WideString storage;
        std::u16string_view text;
    };
    Value& Slot(std::u16string_view placeholder);
    const Value* Find(std::u16string_view name) const;
    void AllowHandler(const WideString& filled, int begin, int end);

    std::map<std::u16string, Value, std::less<>> values_;
    std::set<std::string> handlerHashes_;  // ordered: the same page gives the same policy
};

// The nonce our pages' script elements carry: one per run of the program, so the same page
// built twice is the same text.
const WideString& PageScriptNonce();
// The Content-Security-Policy of our pages: scripts only with the nonce or, as handlers, with
// one of the hashes (base64 SHA-256 of the handler's text); no remote style sheets, fonts,
// connections, objects or base; images from anywhere (feeds' pictures); frames and media
// from the web.
std::string PagePolicy(const std::set<std::string>& handlerHashes);

// --- Substitution (one placeholder over a whole text) ---
// One step: every occurrence of the placeholder in the whole current page becomes value.
// Text the step inserts is not searched again by the same step; later steps search it, so
// a page is filled with PageFiller; these serve texts that are filled after their build.
// A null value counts as empty.
void ReplacePlaceholder(WideString& page, const char16_t* placeholder, const char16_t* value);
void ReplacePlaceholder(WideString& page, const char16_t* placeholder, const WideString& value);
// The number in decimal ("-1", "0", "42").
void ReplacePlaceholderNumber(WideString& page, const char16_t* placeholder, int64_t value);

// "%upt" of a point size: FontSizeValue(10) is "10pt".
WideString FontSizeValue(unsigned points);
// @NIMBO_FONT_SIZE_LARGE@ (fontSize + 1), @NIMBO_FONT_SIZE_SMALL@ (fontSize - 1) and
// @NIMBO_DETAILS_ENTRY_FONT_SIZE@ (fontSize), in that order: the details page and its entries.
void ReplaceDetailsFontSizes(WideString& page, unsigned fontSize);
// @NIMBO_OVERVIEW_ENTRY_FONT_SIZE@ (fontSize) and @NIMBO_OVERVIEW_ENTRY_FONT_SIZE_SMALL@
// (fontSize - 1), in that order.
void ReplaceOverviewFontSizes(WideString& page, unsigned fontSize);

// Colour dots: for n = 1 to 9, "<prefix>n@" becomes "" when bit n - 1 of activeBits is set,
// else "_i" (the pale image). prefix is u"@NIMBO_OVERVIEW_COLOR_" or u"@NIMBO_DETAILS_COLOR_".
void ReplaceColorDots(WideString& page, const char16_t* prefix, uint32_t activeBits);

// --- Image scale ---
// The image scale of a window with this many logical pixels per inch horizontally: ppi / 96.
// A window without a device context passes 0 (or less) and gets 1.0.
double DpiScale(int pixelsPerInch);
// The value of @NIMBO_IMAGE_SCALE_n@: n * scale with "%.0f".
WideString ImageScaleValue(int n, double scale);
// The overview and details pages: the scales 9, 12, 13, 14, 16 and 18.
void ReplaceImageScales(WideString& page, double scale);
// The popup page: only 9 and 13, and 31.
void ReplacePopupImageScales(WideString& page, double scale);

// --- Values ---
// Every backslash doubled: C:\feeds\a.xml becomes C:\\feeds\\a.xml.
WideString EscapeBackslashes(const char16_t* text);
// A value placed between the single quotes of a script call inside a double-quoted attribute
// (@NIMBO_OVERVIEW_ENTRY_URL@, @NIMBO_TASKBARINFO_URL@, @NIMBO_DETAILS_LINK@): backslashes
// doubled, ' as \', " as &quot;. Also "&", "<" and ">" as references (a character reference
// in the value would otherwise be decoded by the attribute and could end the string), line
// breaks as \r, \n, \u2028, \u2029 (a raw one would end the script), and "@" as &#64; (so a
// later substitution step cannot put markup into the attribute). The script receives the
// value unchanged.
WideString ScriptStringValue(const char16_t* text);
// The collapsed-view text of a post (pass the text as the page inserts it): the text outside
// tags, then "&hellip;" once 200 characters are reached; character references are copied as
// they are. Where a block element (a paragraph, a list item, a cell, ...) or a line break
// begins or ends between two words, the words are kept apart by a blank.
WideString MakeShortText(const char16_t* text);
// @NIMBO_DETAILS_ENTRY_LINK_NAME@ as the page inserts it: the link with every "http://"
// removed (other schemes stay), cleaned like any feed text.
WideString LinkNameValue(const char16_t* link);

// A feed-supplied value (feed title, post title, text, dateText) as the pages insert it as
// markup: with its active content removed; relative URLs become absolute against baseUrl.
// Every "@" inside its tags is written as "&#64;", so no text replacement can find a
// placeholder there.
WideString FeedHtmlValue(const char16_t* html, const char16_t* baseUrl = nullptr);
// A feed-supplied URL placed inside a double-quoted attribute (href, src: post link, imageUrl,
// iconUrl): empty when its scheme may not be shown, otherwise the URL with the characters that
// could end the attribute written as references, and "@" as &#64;.
WideString FeedUrlAttributeValue(const char16_t* url, const char16_t* baseUrl = nullptr);

// --- Code-built fragments ---
// The "?" in place of the count of a feed that is not loaded.
inline constexpr const char16_t* kQuestionMarkCountFragment = u"<font color=\"#F46463\">?</font>";
// The heading of the details page when no feed is selected.
inline constexpr const char16_t* kDetailsEmptyTitleFragment =
    u"<font color=\"#333333\" style=\"font:@NIMBO_FONT_SIZE_SMALL@ "
    u"tahoma,verdana;font-weight:bold\">&nbsp;</font>";
// @NIMBO_DETAILS_ENTRY_DOTS@ when a post has a date (carries @NIMBO_IMAGE_SCALE_9@: fill it
// before it goes in).
inline constexpr const char16_t* kDateSeparatorFragment =
    u"<img border=\"0\" src=\"res://Nimbo.exe/IDR_DOTS\" height=\"@NIMBO_IMAGE_SCALE_9@\">";
// The mail text of one post (not a resource); line feeds between the parts.
inline constexpr const char16_t* kMailTextTemplate =
    u"@NIMBO_DETAILS_ENTRY_TITLE@ | @NIMBO_DETAILS_ENTRY_DATE@\n\n@NIMBO_DETAILS_ENTRY_TEXT@\n\n"
    u"@NIMBO_DETAILS_ENTRY_LINK@";

// The favicon image of an overview row (carries @NIMBO_IMAGE_SCALE_16@: fill it with the
// page's filler, so that its handlers are allowed). iconUrl is the feed's, made safe for the
// attribute here.
WideString FaviconFragment(const char16_t* iconUrl);
// The status row: the plain one while a check runs, else the clickable one with the refresh
// arrow (refreshAlt = string 6). Both carry @NIMBO_OVERVIEW_STATUS_TEXT@.
WideString StatusRowFragment(bool checking, unsigned fontSize, const char16_t* refreshAlt);
// The details heading: displayName (the feed's title, or its url when the title is empty),
// followed by the header image when imageUrl is not empty. Both are feed values, cleaned
// here. Carries @NIMBO_DETAILS_LINK@ and @NIMBO_FONT_SIZE_SMALL@.
WideString DetailsTitleFragment(const char16_t* displayName, const char16_t* imageUrl,
                                const char16_t* baseUrl = nullptr);

}  // namespace nimbo
