#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// Removal of active content from feed-supplied values before they go into a page.
//
// Feed HTML is parsed as an HTML5 body fragment and written out again by our own
// serialiser, so what the browser parses back is exactly the tree that was checked.
// Dropped: script, style, svg and math subtrees, template, noscript, xmp, noembed, noframes,
// plaintext, object, embed, applet, base, meta, link, title, frame, frameset, comments, on*
// attributes, srcdoc, formaction, ping, popover and command attributes, and URLs whose
// scheme is not one we allow (javascript, vbscript, data except images, ...). form and
// dialog elements are unwrapped (their content stays). iframes stay only with an http(s)
// source and always get a sandbox without allow-same-origin. Relative URLs become absolute
// against baseUrl (the post's link, else the feed's; may be null or empty).
//
// Nothing a feed writes can style or name anything outside its own markup: style elements
// go (their rules would reach the whole page); a style attribute is read with a CSS
// tokenizer and keeps only plain declarations, written back in one form (no at-rules,
// bindings, behaviours or expression(), no fixed or absolute positions, URLs checked like
// image sources); every id and name gets the prefix "feed-" (and the attributes that refer
// to ids follow), so none can stand for a member of document or window or for one of the
// page's own elements.
//
// Inside attribute values "@" is always written as &#64;: no text replacement made on a page
// afterwards can find a placeholder name there and put markup into the attribute.
//
// A value costs at most a small multiple of its size: one longer than 4 MiB is cut there,
// one that keeps more than a thousand elements open (which would stall the parser) or whose
// parse outgrows its memory budget is shown as text. The result is a fixed point for every
// input: sanitizing it again changes nothing.

// For values inserted as markup (post text, titles, date texts, names).
WideString SanitizeFeedHtml(const char16_t* html, const char16_t* baseUrl);

// For a URL inserted between the double quotes of an href or src attribute. The value is
// read as attribute text (character references decoded), checked and made absolute like
// the URLs inside feed HTML, and written back with &, ", < and > as references. A URL
// that may not be shown gives an empty text. "res:" URLs (our own images) are allowed.
WideString SanitizeFeedUrl(const char16_t* url, const char16_t* baseUrl);

// For any other value inserted between double quotes of an attribute (also inside a
// script string there: apply this first, then the script-string escaping). The value is
// taken literally; &, ", < and > become references, nothing else changes, so the page
// hands back exactly the original text.
WideString EscapeAttributeText(const char16_t* text);

// An attribute value's text as the browser reads it: character references decoded.
WideString DecodeAttributeText(const char16_t* text);

// One pass of SanitizeFeedHtml without the fixed-point guard: what the tests and the
// benchmarks measure. SanitizeFeedHtml runs a second pass and, should the two differ,
// settles on a third or falls back to the plain text.
WideString SanitizeFeedHtmlSinglePass(const char16_t* html, const char16_t* baseUrl);

}  // namespace nimbo
