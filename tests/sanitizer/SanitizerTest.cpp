/*
 * Feeds markup, style values and URLs through the sanitizer and checks three things: nothing
 * active remains, harmless content keeps its meaning, and sanitizing a result again changes
 * nothing. Most tests walk a table of cases, call Sanitize or SinglePass on each, and compare the
 * text that comes back. Hostile cases are also judged independently, since ActiveContent parses
 * the output with gumbo and FindActive walks the tree, so a mistake in the sanitizer's own rules
 * is not repeated by the check. Further tests measure peak memory through /proc and try random
 * markup from a fixed seed. The tests share constant tables and helpers and no mutable state, so
 * they can run in any order.
 */
#include "sanitizer/Sanitizer.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/TestUtil.h"
#include "sanitizer/XssVectors.h"

namespace nimbo {
namespace {

using test::U16;

constexpr char16_t kBase[] = u"http://example.com/posts/1.html";

// Runs the full sanitizer on UTF-8 text and returns UTF-8, so the tables can hold plain string
// literals. The temporary made by U16 lives until the end of the whole return expression, so the
// pointer from c_str() stays valid for the call; it must not be stored in a variable first.
std::string Sanitize(const std::string& html, const char16_t* base = kBase) {
    return SanitizeFeedHtml(U16(html).c_str(), base).Utf8();
}

// Same conversion as Sanitize, but through the single-pass entry point. Comparing the two shows
// whether a value was already settled after one pass, which the vector test demands and the random
// test only counts.
std::string SinglePass(const std::string& html, const char16_t* base = kBase) {
    return SanitizeFeedHtmlSinglePass(U16(html).c_str(), base).Utf8();
}

// --- An independent check of the result: parse it as a browser would and look for
// anything that can run script, load a document or navigate by itself.

std::string Lower(std::string text) {
    // Folds only A to Z and depends on no locale, so the bytes of multi-byte UTF-8 characters pass
    // through unchanged.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Returns the lower-case scheme the way a lenient reader would see it: every byte up to 0x20 is
// dropped, wherever it stands, so "jav\tas\ncri\rpt:alert(1)" gives "javascript". Without a colon
// the result is empty, which callers take as a relative URL. A path such as "a/b:c" gives "a/b",
// which matches none of the schemes tested for.
std::string UrlScheme(const std::string& raw) {
    std::string url;
    for (char c : raw) {
        // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
        // be dropped along with the control characters.
        if (static_cast<unsigned char>(c) > 0x20) {
            url += c;
        }
    }
    size_t colon = url.find(':');
    return colon == std::string::npos ? std::string() : Lower(url.substr(0, colon));
}

// Walks the tree depth first and returns a short description of the first active thing found, or
// an empty string when there is none. The description ends up in the failure message, so it names
// the element or attribute concerned.
std::string FindActive(const GumboNode* node) {
    if (node->type == GUMBO_NODE_COMMENT) {
        return "comment";
    }
    // Gumbo gives a template its own node type, so it has to be caught before the element test
    // below, which would otherwise return it as harmless. Text and whitespace nodes do fall
    // through to that test and end there.
    if (node->type == GUMBO_NODE_TEMPLATE) {
        return "template";
    }
    if (node->type != GUMBO_NODE_ELEMENT) {
        return {};
    }
    // The node's payload is a union, so the element member may be read only after the type tests
    // above.
    const GumboElement& e = node->v.element;
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) {
        return "foreign element";
    }
    // Elements that fail by their mere presence, whatever their attributes. Iframe and style are
    // not listed, because they are acceptable under the conditions checked further down.
    static const GumboTag kForbidden[] = {
        GUMBO_TAG_SCRIPT,    GUMBO_TAG_NOSCRIPT, GUMBO_TAG_XMP,   GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
        GUMBO_TAG_PLAINTEXT, GUMBO_TAG_OBJECT,   GUMBO_TAG_EMBED, GUMBO_TAG_APPLET,  GUMBO_TAG_BASE,
        GUMBO_TAG_META,      GUMBO_TAG_LINK,     GUMBO_TAG_FORM,  GUMBO_TAG_FRAME,   GUMBO_TAG_FRAMESET};
    for (GumboTag tag : kForbidden) {
        if (e.tag == tag) {
            return std::string("element ") + gumbo_normalized_tagname(tag);
        }
    }
    // Starts as false so that an iframe with no sandbox attribute at all is reported. The verdict
    // has to wait until the loop is done, since the attribute may stand anywhere in the tag.
    bool sandboxed = false;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        std::string name = Lower(a->name);
        // The scheme is worked out for every attribute, not just the known URL ones, so a script
        // URL under an unfamiliar name such as "folder" is reported too.
        std::string scheme = UrlScheme(a->value);
        // rfind with position 0 can match only at the start, so this is a prefix test: any name
        // beginning with "on" counts as an event handler, without a list of events to maintain.
        if (name.rfind("on", 0) == 0 || name == "srcdoc" || name == "formaction") {
            return "attribute " + name;
        }
        if (scheme == "javascript" || scheme == "vbscript" || scheme == "livescript") {
            return "script URL in " + name;
        }
        // A data URL passes only on an img and only if the untouched value starts with
        // data:image/. The scheme was taken after dropping blanks, so a value like "
        // data:image/gif,x" is still recognised as data but fails the prefix test and is reported.
        if (scheme == "data" && !(e.tag == GUMBO_TAG_IMG && Lower(a->value).rfind("data:image/", 0) == 0)) {
            return "data URL in " + name;
        }
        // Stricter than for other attributes: a relative or empty frame source has no scheme and
        // is reported as well, so a frame must carry an absolute http or https address.
        if (e.tag == GUMBO_TAG_IFRAME && name == "src" && scheme != "http" && scheme != "https") {
            return "frame source " + std::string(a->value);
        }
        // Granting allow-same-origin anywhere in the value makes the sandbox count as absent. That
        // is why the case asking for "allow-same-origin allow-scripts" expects the attribute to be
        // rewritten.
        if (e.tag == GUMBO_TAG_IFRAME && name == "sandbox") {
            sandboxed = Lower(a->value).find("allow-same-origin") == std::string::npos;
        }
    }
    if (e.tag == GUMBO_TAG_IFRAME && !sandboxed) {
        return "frame without sandbox";
    }
    // Style content is raw text to an HTML parser, so a '<' in it does no harm in this tree, but
    // it could become a tag if the text were ever read in another context. It is reported for that
    // reason.
    if (e.tag == GUMBO_TAG_STYLE) {
        for (unsigned i = 0; i < e.children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
            if (child->type == GUMBO_NODE_TEXT && std::strchr(child->v.text.text, '<')) {
                return "style holding markup";
            }
        }
    }
    for (unsigned i = 0; i < e.children.length; ++i) {
        std::string found = FindActive(static_cast<const GumboNode*>(e.children.data[i]));
        if (!found.empty()) {
            return found;
        }
    }
    return {};
}

// Empty when the markup, placed into a page, holds nothing active.
std::string ActiveContent(const std::string& html) {
    // The markup is placed inside a table cell rather than directly in the body, so the parser
    // applies table rules around it and stray closing tags meet real open elements. The page
    // string has to outlive the parse result, because gumbo's nodes keep pointers into the source
    // text.
    std::string page =
        "<!DOCTYPE html><html><body><table><tr><td>" + html + "</td></tr></table></body></html>";
    GumboOutput* output = gumbo_parse(page.c_str());
    std::string found = FindActive(output->root);
    // The options must be those the parse used, and gumbo_parse uses the defaults. The description
    // was copied into a string beforehand, so it survives the tree.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return found;
}

// --- Hostile input: nothing active may remain, and the harmless text around it stays.

struct HostileCase {
    const char* name;
    const char* html;
    const char* keeps;  // text that must survive
};

// The third column is a substring, not the whole result. Where it reads "<a>a</a>" the link must
// stay and lose its href; where it is just "a</a>" the opening tag may look different. An empty
// string is found in any output, so those cases rest on the other two checks alone.
const HostileCase kHostile[] = {
    {"script element", "a<script>alert(1)</script>b", "ab"},
    {"script with attributes and odd case", "a<ScRiPt type=text/javascript src=//x.example/x.js></sCrIpT>b",
     "ab"},
    {"script after slash", "a<script/x>alert(1)</script>b", "ab"},
    {"unclosed script", "a<script>alert(1)", "a"},
    {"script in a table", "<table><script>alert(1)</script><tr><td>a</td></tr></table>", "a"},
    {"script in a select", "<select><option>a</option><script>alert(1)</script></select>", "a"},
    {"script in a list", "<ul><li>a<script>alert(1)</script></li></ul>", "a"},
    {"script in a textarea stays text", "<textarea><script>alert(1)</script></textarea>", "&lt;script&gt;"},
    {"event attribute", "<p onclick=\"alert(1)\">a</p>", "<p>a</p>"},
    {"event attribute upper case", "<IMG SRC=x.png ONERROR=alert(1)>",
     "<img src=\"http://example.com/posts/x.png\">"},
    {"event attribute mixed case, no quotes", "<b oNmOuSeOvEr=alert(1)>a</b>", "<b>a</b>"},
    {"event attribute after slash", "<img/src=x.png/onerror=alert(1)>", "<img"},
    {"event attribute glued to the previous", "<img src=\"x.png\"onerror=\"alert(1)\">", "<img"},
    {"event attribute of body", "<body onload=alert(1)>a", "a"},
    {"event attribute of details", "<details open ontoggle=alert(1)>a</details>",
     "<details open=\"\">a</details>"},
    {"javascript URL", "<a href=\"javascript:alert(1)\">a</a>", "<a>a</a>"},
    {"javascript URL mixed case", "<a href=\"JaVaScRiPt:alert(1)\">a</a>", "<a>a</a>"},
    {"javascript URL with leading controls", "<a href=\"\x01\x02 \tjavascript:alert(1)\">a</a>", "a</a>"},
    {"javascript URL with leading spaces", "<a href=\" \t\n javascript:alert(1)\">a</a>", "<a>a</a>"},
    {"script URL in an attribute we do not know", "<b folder=\"javascript:alert(1)\">a</b>", "<b>a</b>"},
    {"javascript URL with inner tab and newline", "<a href=\"jav\tas\ncri\rpt:alert(1)\">a</a>", "<a>a</a>"},
    {"javascript URL as decimal references",
     "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">a</a>", "<a>a</a>"},
    {"javascript URL as padded references", "<a href=\"&#0000106&#0000097vascript:alert(1)\">a</a>",
     "<a>a</a>"},
    {"javascript URL as hex references", "<a href=\"&#x6A&#x61vascript&#x3A;alert(1)\">a</a>", "<a>a</a>"},
    {"javascript URL with named references", "<a href=\"javascript&colon;alert(1)\">a</a>", "<a>a</a>"},
    {"javascript URL with encoded tab", "<a href=\"jav&#x09;ascript:alert(1)\">a</a>", "<a>a</a>"},
    {"vbscript URL", "<a href=\"vbscript:msgbox(1)\">a</a>", "<a>a</a>"},
    {"data URL document", "<a href=\"data:text/html,<script>alert(1)</script>\">a</a>", "<a>a</a>"},
    {"javascript image source", "<img src=\"javascript:alert(1)\">", "<img>"},
    {"javascript in srcset", "<img srcset=\"javascript:alert(1) 1x\">", "<img>"},
    {"area and button",
     "<map><area href=javascript:alert(1)></map><button formaction=javascript:alert(1)>b</button>",
     "<button>b</button>"},
    {"form is unwrapped", "<form action=\"javascript:alert(1)\"><input value=a></form>",
     "<input value=\"a\">"},
    {"nested forms", "<form><form action=javascript:alert(1)><button>b</button></form></form>",
     "<button>b</button>"},
    {"srcdoc", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>x", "x"},
    {"iframe with javascript source", "<iframe src=\"javascript:alert(1)\"></iframe>x", "x"},
    {"iframe with data source",
     "<iframe src=\"data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>x", "x"},
    {"iframe asking for its origin",
     "<iframe src=\"https://video.example/e/1\" sandbox=\"allow-same-origin allow-scripts\"></iframe>",
     "<iframe src=\"https://video.example/e/1\" sandbox=\"allow-scripts allow-popups\"></iframe>"},
    {"svg onload", "a<svg onload=alert(1)></svg>b", "ab"},
    {"svg script", "a<svg><script>alert(1)</script></svg>b", "ab"},
    {"svg animate", "a<svg><a><animate attributeName=href to=javascript:alert(1) /><text>x</text></a></svg>b",
     "ab"},
    {"svg foreignObject", "a<svg><foreignObject><iframe srcdoc=x></iframe></foreignObject></svg>b", "ab"},
    {"svg style namespace confusion", "a<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
     "a"},
    {"math namespace confusion",
     "a<math><mtext><table><mglyph><style><img src=x "
     "onerror=alert(1)></style></mglyph></table></mtext></math>",
     "a"},
    {"math href", "a<math href=\"javascript:alert(1)\"><mi>x</mi></math>b", "ab"},
    {"noscript confusion", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
    {"template", "a<template><img src=x onerror=alert(1)></template>b", "ab"},
    {"xmp and noembed",
     "<xmp><img src=x onerror=alert(1)></xmp><noembed><img src=x onerror=alert(1)></noembed>", ""},
    {"noframes and plaintext", "<noframes><img src=x onerror=alert(1)></noframes><plaintext><img onerror=a>",
     ""},
    {"object and embed",
     "<object data=\"javascript:alert(1)\"></object><embed src=\"x.swf\"><applet code=a></applet>", ""},
    {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">a", "a"},
    {"base href", "<base href=\"javascript:alert(1)//\"><a href=\"x\">a</a>",
     "<a href=\"http://example.com/posts/x\">a</a>"},
    {"link import", "<link rel=import href=\"http://x.example/x.html\">a", "a"},
    {"style with markup", "<style>*{}</style><img src=x onerror=alert(1)></style>a", "a"},
    {"style closing early", "<style>p{}</style ><script>alert(1)</script>a", "a"},
    {"style importing", "<style>@import \"data:,*%7bx:expression(write(1))%7D\";</style>a", "a"},
    {"style import in escapes", "<STYLE>@im\\port'\\ja\\vasc\\ript:alert(1)';</STYLE>a", "a"},
    {"style attribute with script URL",
     "<p style=\"background:url(&#x27;java\\73 cript:alert(1)&#x27;)\">a</p>", "<p>a</p>"},
    {"comment tricks", "a<!--<img src=x onerror=alert(1)>-->b<!--->c<! x>d", "abcd"},
    {"comment closing early", "<!-- --!><img src=x onerror=alert(1)> -->", ""},
    {"cdata in html", "<![CDATA[<img src=x onerror=alert(1)>]]>", ""},
    {"bridge stamp", "<img data-nimbo-ref=\"7\" src=\"a.png\">",
     "<img src=\"http://example.com/posts/a.png\">"},
    {"page ids", "<input id=\"NewFeed\" name=\"Search\"><span id=\"text_0\">x</span>",
     "<input id=\"feed-NewFeed\" name=\"feed-Search\"><span id=\"feed-text_0\">x</span>"},
    {"attribute holding markup", "<a title=\"&lt;/a&gt;&lt;img src=x onerror=alert(1)&gt;\">a</a>",
     "<a title=\"&lt;/a&gt;&lt;img src=x onerror=alert(1)&gt;\">a</a>"},
    {"attribute name with quote", "<b x\"onmouseover=alert(1)//=\"1\">a</b>", "a</b>"},
    {"namespaced tag from office", "<o:p onclick=alert(1)>a</o:p>", "a"},
};

TEST(SanitizerTest, HostileMarkupLosesItsActiveContent) {
    for (const HostileCase& c : kHostile) {
        SCOPED_TRACE(c.name);
        std::string out = Sanitize(c.html);
        EXPECT_EQ(ActiveContent(out), "") << out;
        EXPECT_NE(out.find(c.keeps), std::string::npos) << out;
        // Catches a script element whose tags were removed but whose body was left behind as text
        // in front of a closing tag. The textarea case does not trip it, because there the text is
        // followed by "&lt;", not by a raw '<'.
        EXPECT_EQ(Lower(out).find("alert(1)<"), std::string::npos) << out;
    }
}

// --- Content that must keep its meaning.

struct SafeCase {
    const char* name;
    const char* html;
    const char* expected;
};

// These are compared in full, so they also pin down the serialised form: references become UTF-8
// characters except the no-break space, which stays "&nbsp;"; attributes without a value get ="";
// a missing tbody is added; and '@' in an attribute is written as "&#64;". A change to the
// serialiser shows up here first.
const SafeCase kSafe[] = {
    {"plain text", "Hello world", "Hello world"},
    {"empty", "", ""},
    {"entities", "Fish &amp; chips &lt;3 &copy; &nbsp;&#8364;&hellip;",
     "Fish &amp; chips &lt;3 \xC2\xA9 &nbsp;\xE2\x82\xAC\xE2\x80\xA6"},
    {"quotes in text", "\"a\" 'b'", "\"a\" 'b'"},
    {"image made absolute", "<img src=\"pics/a.png\" alt=\"A\" width=\"10\">",
     "<img src=\"http://example.com/posts/pics/a.png\" alt=\"A\" width=\"10\">"},
    {"root-relative and protocol-relative", "<a href=\"/about\">a</a><img src=\"//cdn.example/b.gif\">",
     "<a href=\"http://example.com/about\">a</a><img src=\"http://cdn.example/b.gif\">"},
    {"absolute links stay", "<a href=\"https://other.example/x?a=1&amp;b=2#f\" target=\"_blank\">x</a>",
     "<a href=\"https://other.example/x?a=1&amp;b=2#f\" target=\"_blank\">x</a>"},
    {"mail link", "<a href=\"mailto:a@example.com\">m</a>", "<a href=\"mailto:a&#64;example.com\">m</a>"},
    {"data image", "<img src=\"data:image/gif;base64,R0lGOD==\">",
     "<img src=\"data:image/gif;base64,R0lGOD==\">"},
    {"srcset", "<img srcset=\"a.png 1x, b.png 2x\">",
     "<img srcset=\"http://example.com/posts/a.png 1x, http://example.com/posts/b.png 2x\">"},
    {"table gets its body", "<table border=1><tr><td>a</td><th>b</th></tr></table>",
     "<table border=\"1\"><tbody><tr><td>a</td><th>b</th></tr></tbody></table>"},
    {"style element and attribute", "<style>p { color: red; }</style><p style=\"font-weight:bold\">x</p>",
     "<p style=\"font-weight:bold\">x</p>"},
    {"http iframe", "<iframe src=\"http://video.example/embed/1\" width=\"560\" allowfullscreen></iframe>",
     "<iframe src=\"http://video.example/embed/1\" width=\"560\" allowfullscreen=\"\" "
     "sandbox=\"allow-scripts "
     "allow-popups\"></iframe>"},
    {"lists and breaks", "<ul><li>a<li>b</ul>x<br>y", "<ul><li>a</li><li>b</li></ul>x<br>y"},
    {"pre keeps a leading blank line", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
    {"unclosed markup is closed", "<b>bold <i>both", "<b>bold <i>both</i></b>"},
    {"placeholder in a style is no value",
     "<a href=\"http://e.example/a.mp3\" style=\"font-size:@NIMBO_DETAILS_ENTRY_FONT_SIZE@\">a.mp3</a>",
     "<a href=\"http://e.example/a.mp3\">a.mp3</a>"},
    {"video with poster", "<video src=\"v.mp4\" poster=\"p.jpg\" controls></video>",
     "<video src=\"http://example.com/posts/v.mp4\" poster=\"http://example.com/posts/p.jpg\" "
     "controls=\"\"></video>"},
};

TEST(SanitizerTest, HarmlessMarkupKeepsItsMeaning) {
    for (const SafeCase& c : kSafe) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sanitize(c.html), c.expected);
    }
}

TEST(SanitizerTest, RelativeUrlsStayRelativeWithoutAUsableBase) {
    // Four bases that cannot resolve anything: none, empty, a script URL and one that is itself
    // relative. In each case the image address must come out as it went in, neither dropped nor
    // joined to the base.
    const char16_t* bases[] = {nullptr, u"", u"javascript:alert(1)//", u"pics/"};
    for (const char16_t* base : bases) {
        SCOPED_TRACE(base ? WideString(base).Utf8() : "null");
        EXPECT_EQ(Sanitize("<img src=\"a.png\">", base), "<img src=\"a.png\">");
    }
    // A bare fragment keeps the query of the base, unlike a relative path, which would replace it.
    EXPECT_EQ(Sanitize("<a href=\"#n\">n</a>", u"https://example.com/p?id=3"),
              "<a href=\"https://example.com/p?id=3#n\">n</a>");
}

TEST(SanitizerTest, NullAndEmptyGiveEmpty) {
    EXPECT_TRUE(SanitizeFeedHtml(nullptr, nullptr).IsEmpty());
    EXPECT_TRUE(SanitizeFeedHtml(u"", kBase).IsEmpty());
    // A null URL must give an empty value even with a usable base. Ordinary resolution of an empty
    // reference would give the base address itself.
    EXPECT_TRUE(SanitizeFeedUrl(nullptr, kBase).IsEmpty());
    EXPECT_TRUE(EscapeAttributeText(nullptr).IsEmpty());
}

TEST(SanitizerTest, NonAsciiTextRoundTrips) {
    // Compared as UTF-16 without the UTF-8 helpers, so a failure points at the sanitizer and not
    // at the test's conversions. The last character needs a surrogate pair, which must not be
    // split or replaced.
    EXPECT_EQ(SanitizeFeedHtml(u"\u00C4rger \u4E2D\u6587 \U0001F600", kBase),
              WideString(u"\u00C4rger \u4E2D\u6587 \U0001F600"));
}

// Thousands of unclosed elements would stall the parser: such a value is shown as text.
TEST(SanitizerTest, DeepNestingIsShownAsText) {
    std::string html;
    for (int i = 0; i < 5000; ++i) {
        html += "<div>";
    }
    html += "<img src=x onerror=alert(1)>";
    std::string out = Sanitize(html);
    EXPECT_EQ(out.find('<'), std::string::npos);
    // The escaped image is 34 characters long, so finding it at size minus 34 means the output
    // ends with it: nothing after the deep part was cut off. A missing match returns npos, which
    // fails the comparison too.
    EXPECT_EQ(out.rfind("&lt;img src=x onerror=alert(1)&gt;"), out.size() - 34);

    std::string paragraphs;  // elements that close themselves do not count
    for (int i = 0; i < 3000; ++i) {
        paragraphs += "<p>x<br>";
    }
    // Each new p closes the one before and br has no content, so 3000 repetitions stay shallow.
    // Counting opening tags alone would wrongly send this to the text fallback.
    EXPECT_EQ(Sanitize(paragraphs).find("&lt;"), std::string::npos);
}

// --- Style attributes: read with a CSS tokenizer, written back in one plain form.

// The markup of one paragraph whose style attribute holds style (written as an attribute).
std::string StyledParagraph(const std::string& style) {
    // Only '"' and '&' are escaped, which is enough inside double quotes. The style test uses this
    // helper for both the input and the expected output, so its escaping must match what the
    // sanitizer writes.
    std::string attribute;
    for (char c : style) {
        attribute += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    return "<p style=\"" + attribute + "\">x</p>";
}

TEST(SanitizerTest, StyleAttributesKeepOnlyDeclarationsThatStayInTheirBox) {
    struct Case {
        const char* name;
        const char* style;
        const char* expected;  // the style that stays, "" for none
    };
    const Case cases[] = {
        {"plain", "color: red; font-weight:bold;", "color:red;font-weight:bold"},
        {"shorthand with a slash", "font:10pt/1.2 tahoma,verdana", "font:10pt/1.2 tahoma,verdana"},
        {"important", "color:red ! important", "color:red!important"},
        {"a string holding a comment opener", "content:\"/*\";position:fixed;top:0;x:\"*/\"",
         "content:\"/*\";top:0;x:\"*/\""},
        {"fixed position", "position:fixed;left:0", "left:0"},
        {"absolute position behind escapes", "po\\73ition:abs\\olute;color:red", "color:red"},
        {"position through a variable", "--p:fixed;position:var(--p)", "--p:fixed"},
        {"relative position", "position:relative;top:2px", "position:relative;top:2px"},
        {"import in a declaration list", "@import url(http://x.example/a.css);color:red", "color:red"},
        {"rule block smuggled in", "color:red;}*{background:url(http://x.example/leak)", "color:red"},
        {"script URL", "background:url(javascript:alert(1))", ""},
        {"script URL in escapes", "background:url('java\\73 cript:alert(1)')", ""},
        {"image made absolute", "background-image:url(pic.png)",
         "background-image:url(\"http://example.com/posts/pic.png\")"},
        {"image set", "background:image-set(\"a.png\" 1x,url(b.png) 2x)",
         "background:image-set(\"http://example.com/posts/a.png\" 1x,url(\"http://example.com/posts/b.png\") "
         "2x)"},
        {"expression", "width:expression(alert(1));height:1px", "height:1px"},
        {"bindings and behaviours", "behavior:url(x.htc);-moz-binding:url(x.xml#a);color:blue", "color:blue"},
        {"placeholder", "font:@NIMBO_FONT_SIZE_SMALL@ tahoma", ""},
        {"markup characters", "color:red<img>", ""},
        {"tokens that would merge stay apart", "margin:1px/**/2px;width:a/**/b;x:1/**/e3",
         "margin:1px/**/2px;width:a/**/b;x:1/**/e3"},
        {"a unit that reads as an exponent", "x:1\\65 3", "x:1\\65 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = Sanitize(StyledParagraph(c.style));
        // An empty expectation means the whole style attribute disappears, not that an empty one
        // is left.
        EXPECT_EQ(out, *c.expected ? StyledParagraph(c.expected) : std::string("<p>x</p>"));
        EXPECT_EQ(Sanitize(out), out);
    }
}

// --- Names: nothing a feed calls an element can stand for a member of the page.

TEST(SanitizerTest, FeedIdsAndNamesArePrefixed) {
    // The prefix keeps a feed's id or name from matching one that the surrounding page or its
    // scripts look up.
    EXPECT_EQ(
        Sanitize(
            "<img name=\"window\" src=\"a.png\"><a id=\"getElementById\" name=\"documentElement\">x</a>"),
        "<img name=\"feed-window\" src=\"http://example.com/posts/a.png\"><a id=\"feed-getElementById\" "
        "name=\"feed-documentElement\">x</a>");
    // What refers to ids follows them; an already prefixed one stays as it is.
    EXPECT_EQ(Sanitize("<label for=\"a\">l</label><td headers=\"h1  h2\">c</td><img usemap=\"#m\"><span "
                       "id=\"feed-x\" name=\"\">s</span>"),
              "<label for=\"feed-a\">l</label>c<img usemap=\"#feed-m\"><span id=\"feed-x\">s</span>");
    // The same cell inside a real table, where headers survives. Each id in the list gets its own
    // prefix, and the double space between them shrinks to one.
    EXPECT_EQ(Sanitize("<table><tr><td headers=\"h1  h2\">c</td></tr></table>"),
              "<table><tbody><tr><td headers=\"feed-h1 feed-h2\">c</td></tr></tbody></table>");
}

TEST(SanitizerTest, NothingIsLaidOverThePage) {
    // The dialog is unwrapped to its text, while the div and the button stay and lose only the
    // attributes that could open something on top of the page.
    EXPECT_EQ(Sanitize("<dialog open>d</dialog><div popover id=p>x</div><button popovertarget=p "
                       "commandfor=p command=show-modal>b</button>"),
              "d<div id=\"feed-p\">x</div><button>b</button>");
}

// --- Cost: no value may take more than a small multiple of its size.

// The process's peak resident size in bytes since the last reset.
long long PeakResidentBytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return -1;
    }
    char line[256];
    // If the file opens but has no VmHWM line, the result is -1024 rather than -1. Callers should
    // therefore test for a positive value, not compare with -1.
    long long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kib = std::atoll(line + 6);
        }
    }
    std::fclose(status);
    return kib * 1024;
}

// Writing 5 to clear_refs makes Linux set the recorded peak back to the current resident size.
// Returns false where the file cannot be opened or written, and the memory check is then skipped.
bool ResetPeakResident() {
    FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (!refs) {
        return false;
    }
    bool written = std::fputs("5", refs) >= 0;
    // fclose comes first in the condition so that the file is closed even when the write failed.
    // It also flushes the buffered text, so a refusal by the kernel may only show up here.
    return std::fclose(refs) == 0 && written;
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(SanitizerTest, HostileValuesCostLittleAndEndAsTextOrMarkup) {
    std::string reopened = "<p>";
    // Every class value is different on purpose. An HTML parser remembers at most three identical
    // formatting elements for reopening, so 900 equal tags would hardly load it, while 900
    // distinct ones all count.
    for (int i = 0; i < 900; ++i) {
        reopened += "<b class=\"c" + std::to_string(i) + "\">";
    }
    std::string attributes = "<b";
    for (int i = 0; i < 20000; ++i) {
        attributes += " a" + std::to_string(i);
    }
    // kText means the output holds no '<' at all, kMarkup that it holds at least one, and kEither
    // leaves the form open and checks only cost and stability.
    enum Shown { kText, kMarkup, kEither };
    struct Case {
        const char* name;
        std::string html;
        Shown shown;
    };
    // The inputs sit on both sides of the limits: 990 nested divs must still come out as markup,
    // while 1500 in the fallback test below turn into text. The quoted '>' row makes sure that
    // attributes are counted past a '>' inside a value. The memory row is 262144 times 4 bytes,
    // that is 1 MiB of input.
    const Case cases[] = {
        {"ruby parts outside a ruby", Repeat("<rb>", 20000) + "x", kText},
        {"ruby text outside a ruby", Repeat("<rt><rp>", 10000) + "x", kText},
        {"option groups outside a select", Repeat("<optgroup>", 20000) + "x", kText},
        {"a parse error at every tag under a deep stack", Repeat("<div>", 990) + Repeat("<td>", 20000),
         kMarkup},
        {"formatting reopened in every paragraph", reopened + Repeat("</p>x", 20000), kEither},
        {"ruby in a ruby nests no deeper", "<ruby>" + Repeat("<rb>a<rt>b", 5000) + "</ruby>", kMarkup},
        {"a tag with twenty thousand attributes", attributes + ">x", kText},
        {"the same hidden in quoted values", "<b" + Repeat(" a=\">\"", 20000) + ">x", kText},
        {"a tree that outgrows its memory budget", Repeat("a<p>", 262144), kText},
        {"attributes as many as plain markup has", "<img" + Repeat(" a", 1) + Repeat(" b=\"1\"", 200) + ">",
         kMarkup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset has to come before the first reading, so that before is the size at this
        // moment and not the peak left by an earlier, larger case.
        bool measured = ResetPeakResident();
        long long before = PeakResidentBytes();
        std::string out = Sanitize(c.html);
        long long peak = PeakResidentBytes();
        if (c.shown != kEither) {
            // Compares two truth values, so it fails both when markup appears where text was
            // expected and the other way round.
            EXPECT_EQ(out.find('<') == std::string::npos, c.shown == kText) << out.substr(0, 200);
        }
        if (measured && before > 0) {
            // Far below what such values used to take (gigabytes), whatever the allocator keeps.
            EXPECT_LT(peak - before, 1LL << 30) << c.html.size() << " bytes in";
        }
        EXPECT_EQ(Sanitize(out), out);
    }
}

// --- The result is a fixed point for every input, the text fallback included.

TEST(SanitizerTest, TextFallbackIsAFixedPoint) {
    // Too deep to parse: shown as text, with the characters a parser replaces already replaced.
    std::string deep = Repeat("<div>", 1500) +
                       "a\x01"
                       "b\xC2\x85"
                       "c\r\nd&#1;e@NIMBO_X@\xC2\xA0";
    std::string out = Sanitize(deep);
    EXPECT_EQ(out.find('<'), std::string::npos);
    EXPECT_EQ(out.find('\x01'), std::string::npos);
    EXPECT_EQ(out.find("\xC2\x85"), std::string::npos);
    // Traces the fallback character by character: U+0001 and U+0085 become U+FFFD, the carriage
    // return becomes "&#13;" because a parser would fold a raw one into the line feed, the '&' of
    // "&#1;" is escaped so the reference stays visible text, and the no-break space becomes
    // "&nbsp;". Left raw, such characters could change on the next pass.
    EXPECT_NE(out.find("a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD"
                       "c&#13;\nd&amp;#1;e@NIMBO_X@&nbsp;"),
              std::string::npos)
        << out.substr(out.size() - 80);
    EXPECT_EQ(Sanitize(out), out);
    EXPECT_EQ(SinglePass(out), out);
}

TEST(SanitizerTest, RandomMarkupSettlesAtOnce) {
    // Pieces that parsers and the style tokenizer treat specially, put together at random.
    const char* const pieces[] = {"<",
                                  ">",
                                  "</",
                                  "<b>",
                                  "</b>",
                                  "<p>",
                                  "<table>",
                                  "<td>",
                                  "<tr>",
                                  "<select>",
                                  "<option>",
                                  "<rb>",
                                  "<ruby>",
                                  "<a href=x>",
                                  "</a>",
                                  "<textarea>",
                                  "<pre>",
                                  "\n",
                                  "\r",
                                  "\r\n",
                                  "\x01",
                                  "\xC2\x85",
                                  "&#1;",
                                  "&#x85;",
                                  "&amp",
                                  "&",
                                  "\"",
                                  "'",
                                  "=",
                                  " ",
                                  "@",
                                  "<!--",
                                  "-->",
                                  "<![CDATA[",
                                  "]]>",
                                  "<style>",
                                  "<svg>",
                                  "<math>",
                                  "<img ",
                                  "style='",
                                  "x:\"/*\"",
                                  "*/",
                                  "\\",
                                  "url(",
                                  ")",
                                  ";",
                                  "position:fixed",
                                  "\xED\xA0\x80",
                                  "\xEF\xBF\xBE",
                                  "\xF4\x90\x80\x80",
                                  "<o:p>",
                                  "<form>",
                                  "<dialog>",
                                  "id=",
                                  "name=n",
                                  "<noscript>",
                                  "<xmp>",
                                  "<plaintext>",
                                  "<iframe src=http://v.example/>",
                                  "\t",
                                  "\f"};
    // The fixed seed makes a failure repeatable. The standard fixes the engine's numbers but not
    // how the distributions use them, so another standard library may build different values.
    std::mt19937 random(20240611);
    // Both bounds of the distribution are inclusive, hence the minus one; without it the index
    // could run one past the array.
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 40);
    int settled = 0;
    for (int n = 0; n < 3000; ++n) {
        std::string html;
        // The length is drawn once, in the loop's initialiser, so each value has between 1 and 40
        // pieces.
        for (int k = length(random); k > 0; --k) {
            html += pieces[pick(random)];
        }
        WideString input;
        // Some pieces are not well-formed UTF-8, such as an encoded surrogate (ED A0 80) and a
        // code point above U+10FFFF (F4 90 80 80), so broken input takes part in the test as well.
        input.AssignUtf8(html);
        WideString once = SanitizeFeedHtml(input.Text(), kBase);
        WideString twice = SanitizeFeedHtml(once.Text(), kBase);
        EXPECT_EQ(twice.Utf8(), once.Utf8()) << html;
        // Adds one when a single pass already gave the final result. This is only reported, not
        // required: unlike the vectors, random markup may need more than one pass, as long as
        // SanitizeFeedHtml itself ends at a fixed point.
        settled += once == SanitizeFeedHtmlSinglePass(input.Text(), kBase);
        // Stops at the first failing value, so the log shows one input to study instead of
        // thousands.
        if (HasFailure()) {
            break;
        }
    }
    std::printf("%d of 3000 random values settled in one pass\n", settled);
}

// --- URL and attribute values that the templates put between double quotes.

TEST(SanitizerTest, UrlValues) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // An empty expectation means the URL is refused. References are decoded before the scheme is
    // judged, so "&#106;avascript:" is refused like the plain spelling, and "&" and "&amp;" in a
    // query both come out as a single "&amp;". Unlike in full markup, '@' stays as it is here.
    const Case cases[] = {
        {"http://example.com/feed.xml", "http://example.com/feed.xml"},
        {"https://example.com/a?x=1&y=2", "https://example.com/a?x=1&amp;y=2"},
        {"https://example.com/a?x=1&amp;y=2", "https://example.com/a?x=1&amp;y=2"},
        {"  http://example.com/sp  ", "http://example.com/sp"},
        {"http://example.com/\"onmouseover=\"alert(1)",
         "http://example.com/&quot;onmouseover=&quot;alert(1)"},
        {"http://example.com/<b>", "http://example.com/&lt;b&gt;"},
        {"res://Nimbo.exe/IDR_RSS", "res://Nimbo.exe/IDR_RSS"},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"relative/post.html", "http://example.com/posts/relative/post.html"},
        {"javascript:alert(1)", ""},
        {" JAVA\tSCRIPT:alert(1)", ""},
        {"&#106;avascript:alert(1)", ""},
        {"vbscript:x", ""},
        {"data:text/html,x", ""},
        {"file:///etc/passwd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(SanitizeFeedUrl(U16(c.url).c_str(), kBase).Utf8(), c.expected);
    }
}

TEST(SanitizerTest, AttributeTextIsTakenLiterally) {
    // A single quote or backslash stays for the script-string escaping; a reference that
    // would decode to a quote is neutralised.
    EXPECT_EQ(EscapeAttributeText(u"C:\\feeds\\a.xml").Utf8(), "C:\\feeds\\a.xml");
    // The '&' of "&#39;" is escaped here, whereas SanitizeFeedUrl would decode a reference first.
    // The two functions are therefore not interchangeable for values that hold an ampersand.
    EXPECT_EQ(EscapeAttributeText(u"a'b\"c&#39;d<e>").Utf8(), "a'b&quot;c&amp;#39;d&lt;e&gt;");
}

// --- The published vectors: nothing active, and the result is a fixed point.

TEST(SanitizerTest, PublishedVectorsLoseTheirActiveContent) {
    std::vector<test::XssVector> vectors = test::LoadXssVectors();
    // The vectors are loaded at run time; when there are none the test is marked as skipped, so
    // that an empty loop does not pass for a success.
    if (vectors.empty()) {
        GTEST_SKIP() << "corpora folder absent";
    }
    int settled = 0;
    for (const test::XssVector& v : vectors) {
        SCOPED_TRACE(v.source + ": " + v.html);
        // Stricter than the random test: one pass must already be clear of active content and
        // stable, and the full sanitizer must give exactly the same text.
        std::string once = SinglePass(v.html);
        EXPECT_EQ(ActiveContent(once), "") << once;
        std::string twice = SinglePass(once);
        EXPECT_EQ(twice, once);
        // A failed EXPECT does not end the loop, so the printed total still tells how many vectors
        // held.
        settled += twice == once;
        EXPECT_EQ(Sanitize(v.html), once);
    }
    std::printf("%d vectors sanitized, %d already a fixed point after one pass\n",
                static_cast<int>(vectors.size()), settled);
}

TEST(SanitizerTest, TableCasesAreFixedPoints) {
    // Puts the inputs of both tables through the single pass twice. What the output should be is
    // checked by the tables' own tests; a row added to either table is covered here without
    // further work.
    std::vector<std::string> inputs;
    for (const HostileCase& c : kHostile) {
        inputs.push_back(c.html);
    }
    for (const SafeCase& c : kSafe) {
        inputs.push_back(c.html);
    }
    for (const std::string& html : inputs) {
        SCOPED_TRACE(html);
        std::string once = SinglePass(html);
        EXPECT_EQ(SinglePass(once), once);
    }
}

}  // namespace
}  // namespace nimbo
