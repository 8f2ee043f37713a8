#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// Feed values exactly as the pages insert them. The cleaning itself (active content
// removed, styles and names kept inside the value's own markup, every "@" inside its tags
// written as "&#64;") is Sanitizer.h's and PageTemplate.h's; these name the page's choice of function
// per kind. The pages fill their templates in one pass (PageFiller), never reading a value
// for placeholders.

// Feed markup (titles, post texts, date texts), relative URLs made absolute against baseUrl.
WideString PageHtmlValue(const char16_t* html, const char16_t* baseUrl);
// A feed URL for an href or src attribute; empty for a URL that may not be shown.
WideString PageUrlValue(const char16_t* url, const char16_t* baseUrl);
// A feed value between the single quotes of a script call inside an attribute.
WideString PageScriptStringValue(const char16_t* text);
// A feed value shown as literal text (a feed's URL as its name).
WideString PageTextValue(const char16_t* text);

}  // namespace nimbo
