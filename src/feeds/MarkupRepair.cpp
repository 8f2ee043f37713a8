/*
 * Rewrites the ampersands of a document so that an XML reader meets either a reference it can read
 * or plain text. RepairReferences walks the text once from left to right, steps over character
 * data and comments, and decides at each remaining "&" whether to keep it, number it or escape it.
 * Unchanged stretches are copied in bulk, and the caller's text is replaced only when something
 * changed.
 */
#include "feeds/MarkupRepair.h"

#include <libxml/HTMLparser.h>

#include <string>
#include <string_view>
#include <utility>

namespace nimbo {

namespace {

// Only ASCII letters and the underscore count, so an "&" followed by any other character has an
// empty name and is escaped.
bool IsNameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

bool IsNameChar(char16_t c) {
    return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-';
}

bool IsDigit(char16_t c, bool hex) {
    return (c >= u'0' && c <= u'9') || (hex && ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')));
}

// The length of a character reference at text[at] ("&#169;", "&#xA9;"), or 0.
size_t CharacterReferenceLength(std::u16string_view text, size_t at) {
    size_t i = at + 1;
    if (i >= text.size() || text[i] != u'#')
        return 0;
    ++i;
    const bool hex = i < text.size() && (text[i] == u'x' || text[i] == u'X');
    if (hex)
        ++i;
    const size_t digits = i;
    while (i < text.size() && IsDigit(text[i], hex))
        ++i;
    // At least one digit and the closing semicolon are required: "&#;" gives 0, "&#xA9;" gives 6.
    return i > digits && i < text.size() && text[i] == u';' ? i - at + 1 : 0;
}

}  // namespace

int RepairReferences(WideString& text) {
    // A view into text, which must therefore stay untouched until the final assignment.
    const std::u16string_view in = text.View();
    // A document that declares entities of its own may use names no HTML page knows.
    const bool declaresEntities = in.find(u"<!ENTITY") != std::u16string_view::npos;
    std::u16string out;
    int changed = 0;
    // Input before this position is already in out or has been replaced there.
    size_t copied = 0;
    size_t at = 0;
    while (at < in.size()) {
        // Character data and comments are no markup: an "&" there is already text.
        bool skipped = true;
        // Repeats because one section may directly follow another.
        while (skipped && at < in.size()) {
            skipped = false;
            for (auto [open, close] :
                 {std::pair<std::u16string_view, std::u16string_view>{u"<![CDATA[", u"]]>"},
                  {u"<!--", u"-->"}}) {
                if (in.substr(at, open.size()) == open) {
                    size_t end = in.find(close, at + open.size());
                    // An unclosed section runs to the end of the document.
                    at = end == std::u16string_view::npos ? in.size() : end + close.size();
                    skipped = true;
                }
            }
        }
        if (at >= in.size())
            break;
        if (in[at] != u'&' || CharacterReferenceLength(in, at) != 0) {
            ++at;
            continue;
        }
        size_t end = at + 1;
        if (end < in.size() && IsNameStart(in[end])) {
            while (end < in.size() && IsNameChar(in[end]))
                ++end;
        }
        std::u16string_view name = in.substr(at + 1, end - at - 1);
        const bool terminated = !name.empty() && end < in.size() && in[end] == u';';
        if (terminated &&
            (name == u"amp" || name == u"lt" || name == u"gt" || name == u"quot" || name == u"apos")) {
            at = end + 1;
            continue;
        }
        std::u16string replacement = u"&amp;";
        size_t replaced = 1;  // the "&" alone: what follows stays as it was
        if (terminated) {
            // IsNameChar admits only ASCII, so narrowing the name loses nothing.
            std::string ascii(name.begin(), name.end());
            const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(ascii.c_str()));
            if (entity) {
                std::string reference = "&#" + std::to_string(entity->value) + ";";
                replacement.assign(reference.begin(), reference.end());
                // The name and semicolon go too: "&nbsp;" is six units long and becomes "&#160;".
                replaced = end - at + 1;
            } else if (declaresEntities) {
                // The document may define this name itself, so it is kept; copied stays behind,
                // and the next bulk copy takes it along.
                at = end + 1;
                continue;
            }
        }
        out.append(in.substr(copied, at - copied));
        out.append(replacement);
        at += replaced;
        copied = at;
        ++changed;
    }
    if (changed == 0)
        return 0;
    // The stretch after the last replacement is still missing from out.
    out.append(in.substr(copied));
    text = WideString(out.data(), static_cast<int>(out.size()));
    return changed;
}

}  // namespace nimbo
