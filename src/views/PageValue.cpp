/*
 * Routes each kind of feed value to the one cleaning or escaping function that suits where it
 * lands: markup, a URL attribute, a script string or literal text.
 */
#include "views/PageValue.h"

#include "sanitizer/Sanitizer.h"
#include "views/PageTemplate.h"

namespace nimbo {

WideString PageHtmlValue(const char16_t* html, const char16_t* baseUrl) {
    return FeedHtmlValue(html, baseUrl);
}

WideString PageUrlValue(const char16_t* url, const char16_t* baseUrl) {
    return FeedUrlAttributeValue(url, baseUrl);
}

WideString PageScriptStringValue(const char16_t* text) {
    return ScriptStringValue(text);
}

WideString PageTextValue(const char16_t* text) {
    return EscapeAttributeText(text);
}

}  // namespace nimbo
