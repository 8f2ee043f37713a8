#include "foundation/DomBackend.h"

#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/Ascii.h"
#include "foundation/FileHandle.h"
#include "foundation/FileSystem.h"
#include "foundation/XmlDocument.h"

namespace nimbo {

namespace detail {

// One engine document. Handles keep this record, not the document: when the document is
// freed, doc becomes null and every handle into it goes stale.
struct XmlDocState {
    // Release sets this to null before it frees the tree. The state itself frees nothing.
    xmlDocPtr doc = nullptr;
};

// The one record behind all handles to an engine node; the node's _private points back at
// it while any handle exists. Freeing a node through this backend clears node first.
struct XmlNodeRecord : std::enable_shared_from_this<XmlNodeRecord> {
    // Shared with the backend, so a record can still see that the document has gone after the
    // backend has dropped its own reference.
    std::shared_ptr<XmlDocState> state;
    xmlNodePtr node = nullptr;  // the node; for a namespace declaration, its element
    xmlNsPtr ns = nullptr;      // the namespace declaration, when the handle is one

    // A handle goes stale in two ways: Forget clears node when that node is freed, while Release
    // clears only doc. In the second case node still holds an old address, so check this before
    // following it.
    bool Live() const { return node != nullptr && state->doc != nullptr; }

    // Runs when the last handle goes. Clearing the back pointer lets a later Acquire make a new
    // record instead of reaching this one. A stale record must leave node alone, since its memory
    // may already have been freed.
    ~XmlNodeRecord() {
        if (!Live())
            return;
        if (ns)
            ns->_private = nullptr;
        else
            node->_private = nullptr;
    }
};

}  // namespace detail

using detail::XmlDocState;
using detail::XmlNodeRecord;

// A position in the tree: node null is the document level; ns set means the namespace
// declaration ns of the element node.
struct DomBackend::Cursor {
    xmlNodePtr node = nullptr;
    xmlNsPtr ns = nullptr;
};

namespace {

// Entity references expanded while reading one value. The parser has already refused
// amplification attacks; this only bounds what a value can cost.
constexpr size_t kMaxEntityExpansions = 100000;

// Text that entity references may add to one document, all references counted. The engine
// refuses nested blow-ups, but not one large entity named many times: a document of half a
// megabyte could make every value read copy gigabytes. The engine's own bound on one text
// node serves as the bound.
constexpr uint64_t kMaxEntityText = 10000000;
// Depth of entities inside entities that the counter follows. It bounds the recursion between
// Count and OfEntity; anything deeper is reported as too much.
constexpr int kMaxEntityNesting = 64;

// Adds up expansion sizes without building the text. Each entity's size is remembered, so naming
// it again costs a lookup and not another walk. An entity of 1,000 bytes named 10,001 times comes
// to 10,001,000 and is over the limit.
class EntityTextCounter {
public:
    explicit EntityTextCounter(xmlDocPtr doc) : doc_(doc) {}

    // The text that entity references in the sibling lists below first add, and with
    // countText also the text there itself; more than kMaxEntityText means "too much".
    uint64_t Count(xmlNodePtr first, bool countText, int nesting) {
        uint64_t total = 0;
        // An explicit stack, so deeply nested elements do not use up the call stack. The order of
        // visits does not matter for a sum.
        std::vector<xmlNodePtr> pending;
        for (xmlNodePtr n = first; n && total <= kMaxEntityText; n = n->next)
            pending.push_back(n);
        // Stops as soon as the limit is passed, so the result is exact up to the limit and beyond
        // it means just "too much".
        while (!pending.empty() && total <= kMaxEntityText) {
            xmlNodePtr n = pending.back();
            pending.pop_back();
            switch (n->type) {
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    // At the top level countText is false: the document's own text is already paid
                    // for by its size. Inside an entity the text counts, because each reference
                    // repeats it.
                    if (countText && n->content)
                        total += std::strlen(reinterpret_cast<const char*>(n->content));
                    break;
                case XML_ENTITY_REF_NODE:
                    total += OfEntity(xmlGetDocEntity(doc_, n->name), nesting);
                    break;
                case XML_ELEMENT_NODE:
                    // An attribute's value is a list of text and reference nodes, so references in
                    // attributes count like those in element content.
                    for (xmlAttrPtr a = n->properties; a; a = a->next) {
                        for (xmlNodePtr c = a->children; c; c = c->next)
                            pending.push_back(c);
                    }
                    for (xmlNodePtr c = n->children; c; c = c->next)
                        pending.push_back(c);
                    break;
                default:
                    break;
            }
        }
        return total;
    }

private:
    uint64_t OfEntity(xmlEntityPtr entity, int nesting) {
        if (!entity)
            return 0;
        if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY)
            return entity->content ? std::strlen(reinterpret_cast<const char*>(entity->content)) : 0;
        if (entity->etype != XML_INTERNAL_GENERAL_ENTITY)
            return 0;  // external entities are never loaded
        // Also finds the placeholder of an entity whose size is still being worked out.
        auto known = sizes_.find(entity);
        if (known != sizes_.end())
            return known->second;
        // Not remembered for this entity, since the depth depends on the path that led here. The
        // excess still reaches the total of every caller up the chain.
        if (nesting >= kMaxEntityNesting)
            return kMaxEntityText + 1;
        // If a names b and b names a, the second visit to a finds this value and the recursion
        // ends over the limit.
        sizes_[entity] = kMaxEntityText + 1;  // an entity that names itself is too much
        uint64_t size = Count(entity->children, true, nesting + 1);
        // Replaces the placeholder with the real size for later references.
        sizes_[entity] = size;
        return size;
    }

    xmlDocPtr doc_;
    std::unordered_map<xmlEntityPtr, uint64_t> sizes_;
};

// Starts at the document's children with countText false, so a large document with no entity
// references passes. The DTD node falls under the counter's default case, so an entity that is
// declared but not referenced adds nothing.
bool EntityTextWithinLimit(xmlDocPtr doc) {
    if (!doc->intSubset || !doc->intSubset->entities)
        return true;  // nothing declared, nothing to expand
    EntityTextCounter counter(doc);
    return counter.Count(doc->children, false, 0) <= kMaxEntityText;
}

// A null input tells the engine that the external resource could not be loaded.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

// Takes the place of the engine's default generic handler, which prints.
void IgnoreGeneric(void*, const char*, ...) {}

// The handler type's error argument changed constness between engine versions.
const xmlStructuredErrorFunc kIgnoreStructured = [](void*, auto*) {};

// The first fault of a parse: the engine's last error is often a follow-on ("premature end
// of data") far from the place a person has to look at.
struct FirstParseError {
    bool seen = false;
    int line = 0;
    std::string message;
};

// Called with the parser context; its spare pointer holds the FirstParseError.
const xmlStructuredErrorFunc kRecordFirstError = [](void* data, auto* error) {
    auto* parser = static_cast<xmlParserCtxtPtr>(data);
    auto* first = parser ? static_cast<FirstParseError*>(parser->_private) : nullptr;
    if (!first || first->seen || !error || error->level < XML_ERR_ERROR)
        return;
    first->seen = true;
    first->line = error->line;
    first->message = error->message ? error->message : "";
};

// Must run before the engine is first used, so Create and ParseBytes both call it. The entity
// loader is set for the whole process and thus applies to other users of libxml2 in it too.
void InitEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // Nothing outside the text handed to us is ever read: no files, no network.
        xmlSetExternalEntityLoader(RefuseExternal);
    });
}

// The engine reports problems on stderr unless told otherwise; its handlers are per thread.
class QuietErrors {
public:
    // The old handlers and their contexts are saved in the initialisers, before the body replaces
    // them.
    QuietErrors()
        : structured_(xmlStructuredError),
          structuredContext_(xmlStructuredErrorContext),
          generic_(xmlGenericError),
          genericContext_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(nullptr, kIgnoreStructured);
        xmlSetGenericErrorFunc(nullptr, IgnoreGeneric);
    }
    // Each handler goes back together with its own context; mixing them would pass a handler data
    // it does not know. Scopes that nest unwind in reverse order, so the outermost one restores
    // the original pair.
    ~QuietErrors() {
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
        xmlSetGenericErrorFunc(genericContext_, generic_);
    }
    // A copy would restore the saved handlers a second time, possibly while another scope still
    // counts on silence.
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
    xmlGenericErrorFunc generic_;
    void* genericContext_;
};

// Buffers that the engine allocates must go back through xmlFree, not delete or free.
struct XmlFreeDeleter {
    void operator()(xmlChar* p) const { xmlFree(p); }
};

// --- Text conversions ---

bool IsXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a code point that is not a surrogate, which ToUtf8 ensures. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void AppendCodePoint(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16 to UTF-8. Unpaired surrogates, and for document text every character XML cannot
// carry, become U+FFFD: the engine would write them as they are and the file would not load.
void ToUtf8(std::u16string_view in, std::string& out, bool documentText) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // The low surrogate has been used up with the high one.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // Callers pass documentText for content that goes into the tree. Names and path steps go
        // without it, as they are validated or merely compared. A zero unit in content becomes
        // U+FFFD here, so it cannot cut the C string short later.
        if (documentText && !IsXmlChar(c))
            c = 0xFFFD;
        AppendCodePoint(c, out);
    }
}

// Lets callers pass null for empty text; building a string_view straight from a null pointer is
// undefined.
std::u16string_view View(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

// UTF-8 from the engine into a WideString; malformed bytes become U+FFFD.
void AssignUtf8(WideString& out, std::string_view in) {
    // Kept per thread so that repeated conversions reuse the allocation.
    thread_local std::u16string units;
    units.clear();
    units.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* end = p + in.size();
    while (p < end) {
        unsigned char b = *p++;
        if (b < 0x80) {
            units.push_back(b);
            continue;
        }
        // Continuation bytes to expect after the lead byte: C3 gives 1, E2 gives 2, F0 gives 3. A
        // stray continuation byte such as 80 gives -1, as do C0 and C1.
        int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        char32_t c = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : (b & 0x1F);
        // Covers a sequence cut off by the end of the input as well. Just the lead byte has been
        // consumed, so decoding goes on with the byte after it.
        if (extra < 0 || end - p < extra) {
            units.push_back(0xFFFD);
            continue;
        }
        bool ok = true;
        for (int k = 0; k < extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[k] & 0x3F);
        }
        // p has not moved past the lead byte, so the bytes after it are decoded afresh: E2 41 42
        // gives U+FFFD, "A", "B".
        if (!ok) {
            units.push_back(0xFFFD);
            continue;
        }
        p += extra;
        // Beyond the 16-bit range the code point becomes a surrogate pair: 0x1F600 - 0x10000 =
        // 0xF600, which splits into D800 + 0x3D and DC00 + 0x200.
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    out.Assign(units.data(), static_cast<int>(units.size()));
}

// A node without content has a null pointer, which reads as empty text.
void AssignUtf8(WideString& out, const xmlChar* text) {
    AssignUtf8(out, text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view());
}

// The pointer borrows from s: it holds while s lives and is unchanged, and the engine reads up to
// the first zero byte.
const xmlChar* X(const std::string& s) {
    return reinterpret_cast<const xmlChar*>(s.c_str());
}

std::string_view S(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Index of the first match or npos. Folds A-Z only, which is enough for the markup keyword
// LoadText looks for.
size_t FindNoCase(std::u16string_view text, std::u16string_view word) {
    if (word.size() > text.size())
        return std::u16string_view::npos;
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && lower(text[i + k]) == lower(word[k]))
            ++k;
        if (k == word.size())
            return i;
    }
    return std::u16string_view::npos;
}

// --- Names and values ---

// The parts of a node's name as written: prefix (may be empty) and local part, or a
// whole fixed name.
struct NameParts {
    // Both views point into the engine's strings or at literals, so they must not outlive the
    // node.
    std::string_view prefix;
    std::string_view local;
    bool hasPrefix = false;
};

// Gives namespace declarations the names they have in markup, so they can be looked up like
// attributes: xmlns:x becomes prefix "xmlns" and local part "x", and a default declaration is
// plain "xmlns".
NameParts NameOf(const DomBackend::Cursor& c) {
    NameParts parts;
    if (c.ns) {
        if (c.ns->prefix) {
            parts.prefix = "xmlns";
            parts.local = S(c.ns->prefix);
            parts.hasPrefix = true;
        } else {
            parts.local = "xmlns";
        }
        return parts;
    }
    xmlNodePtr n = c.node;
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            // Attributes arrive here cast to xmlNodePtr. That works because xmlAttr begins with
            // the same fields as xmlNode, up to and including ns; the fields after that differ and
            // must not be read through the cast.
            if (n->ns && n->ns->prefix) {
                parts.prefix = S(n->ns->prefix);
                parts.hasPrefix = true;
            }
            parts.local = S(n->name);
            break;
        case XML_TEXT_NODE:
            parts.local = "#text";
            break;
        case XML_CDATA_SECTION_NODE:
            parts.local = "#cdata-section";
            break;
        case XML_COMMENT_NODE:
            parts.local = "#comment";
            break;
        default:  // processing instructions by target, entity references by name
            parts.local = S(n->name);
            break;
    }
    return parts;
}

// Compares without regard to ASCII case, against the name as written: an element x:item is not
// found by "item".
bool NameMatches(const DomBackend::Cursor& c, std::string_view name) {
    NameParts parts = NameOf(c);
    if (!parts.hasPrefix)
        return EqualsNoCase(parts.local, name);
    // Checks the parts in place rather than joining them. For prefix "xs" and local part "item",
    // name must have 2 + 1 + 4 = 7 characters with the colon at index 2.
    size_t p = parts.prefix.size();
    return name.size() == p + 1 + parts.local.size() && name[p] == ':' &&
           EqualsNoCase(name.substr(0, p), parts.prefix) && EqualsNoCase(name.substr(p + 1), parts.local);
}

// Replaces what out held; it does not add to it.
void AppendName(const DomBackend::Cursor& c, std::string& out) {
    NameParts parts = NameOf(c);
    out.clear();
    if (parts.hasPrefix) {
        out.append(parts.prefix);
        out.push_back(':');
    }
    out.append(parts.local);
}

// Text, CDATA and the text of entity references in a sibling list and all its descendants.
void AppendDescendantText(xmlDocPtr doc, xmlNodePtr first, std::string& out) {
    // Holds the siblings to go on with after a descent, in place of recursion. In x<b>y</b>z the
    // node z is pushed at b, y is read, then z is popped, giving "xyz".
    thread_local std::vector<xmlNodePtr> resume;
    size_t base = resume.size();  // re-entrant: each call uses its own top of the stack
    size_t expansions = 0;
    xmlNodePtr n = first;
    for (;;) {
        // End of a sibling list: go back to where the last descent left off. Once the stack is
        // down to this call's base, everything has been read and the stack is as the call found
        // it.
        while (!n) {
            if (resume.size() == base)
                return;
            n = resume.back();
            resume.pop_back();
        }
        xmlNodePtr descend = nullptr;
        switch (n->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (n->content)
                    out.append(reinterpret_cast<const char*>(n->content));
                break;
            case XML_ELEMENT_NODE:
                descend = n->children;
                break;
            case XML_ENTITY_REF_NODE: {
                xmlEntityPtr entity = xmlGetDocEntity(doc, n->name);
                // An undeclared entity adds nothing. Past the limit further references are
                // skipped, but plain text after them is still added.
                if (!entity || ++expansions > kMaxEntityExpansions)
                    break;
                if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY && entity->content)
                    out.append(reinterpret_cast<const char*>(entity->content));
                else if (entity->etype == XML_INTERNAL_GENERAL_ENTITY)
                    descend = entity->children;
                break;
            }
            default:  // comments and processing instructions are not text
                break;
        }
        // Applies to elements and entity references alike; n's own next sibling is what follows
        // the descent.
        if (descend) {
            if (n->next)
                resume.push_back(n->next);
            n = descend;
        } else {
            n = n->next;
        }
    }
}

// 1 when the bytes are a document the loader takes.
bool ParsesAgain(const char* bytes, size_t size) {
    if (size == 0 || size > static_cast<size_t>(INT_MAX))
        return false;
    QuietErrors quiet;
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context)
        return false;
    xmlDocPtr doc = xmlCtxtReadMemory(context, bytes, static_cast<int>(size), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeParserCtxt(context);
    if (!doc)
        return false;
    xmlFreeDoc(doc);
    return true;
}

// A namespace URI is kept as the parser keeps it: the text of the attribute value with each
// referenced '&' left as the text "&#38;" (the engine's way of keeping an escaped '&' apart
// from the start of a reference). Values given to the program are stored the same way, and
// reading gives the plain text again.
std::string StoredUri(const std::string& plain) {
    std::string stored;
    for (char c : plain) {
        if (c == '&')
            stored += "&#38;";
        else
            stored += c;
    }
    return stored;
}

void AppendPlainUri(const xmlChar* stored, std::string& out) {
    std::string_view uri(stored ? reinterpret_cast<const char*>(stored) : "");
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri.substr(i, 5) == "&#38;") {
            out += '&';
            i += 4;
        } else {
            out += uri[i];
        }
    }
}

// The stored URI as it must stand between double quotes in markup; false when it needs no
// change.
bool EscapeUri(std::string_view uri, std::string& escaped) {
    bool changed = false;
    escaped.clear();
    for (size_t i = 0; i < uri.size(); ++i) {
        const char c = uri[i];
        const char* replacement = nullptr;
        switch (c) {
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '"':
                replacement = "&quot;";
                break;
            // Unescaped, these would read back as blanks.
            case '\t':
                replacement = "&#9;";
                break;
            case '\n':
                replacement = "&#10;";
                break;
            case '\r':
                replacement = "&#13;";
                break;
            case '&':
                if (uri.substr(i, 5) != "&#38;")
                    replacement = "&#38;";
                break;
            default:
                break;
        }
        if (replacement) {
            escaped += replacement;
            changed = true;
        } else {
            escaped += c;
        }
    }
    return changed;
}

// The serialiser copies a namespace declaration's URI into its quotes as it stands, so a URI
// holding '<' or a quote would come out as markup no parser reads back. For the time of one
// dump every such URI is replaced by its escaped form, which the serialiser then copies; the
// tree is the same again afterwards.
class EscapedNamespaceUris {
public:
    explicit EscapedNamespaceUris(xmlDocPtr doc) {
        std::vector<xmlNodePtr> pending;
        for (xmlNodePtr n = doc ? doc->children : nullptr; n; n = n->next)
            pending.push_back(n);
        std::string escaped;
        while (!pending.empty()) {
            xmlNodePtr n = pending.back();
            pending.pop_back();
            if (n->type != XML_ELEMENT_NODE)
                continue;
            for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
                if (!ns->href || !EscapeUri(reinterpret_cast<const char*>(ns->href), escaped))
                    continue;
                if (xmlChar* copy = xmlStrdup(X(escaped))) {
                    saved_.emplace_back(ns, ns->href);
                    ns->href = copy;
                }
            }
            for (xmlNodePtr c = n->children; c; c = c->next)
                pending.push_back(c);
        }
    }
    ~EscapedNamespaceUris() {
        for (auto& [ns, original] : saved_) {
            xmlFree(const_cast<xmlChar*>(ns->href));
            ns->href = original;
        }
    }
    EscapedNamespaceUris(const EscapedNamespaceUris&) = delete;
    EscapedNamespaceUris& operator=(const EscapedNamespaceUris&) = delete;

private:
    std::vector<std::pair<xmlNsPtr, const xmlChar*>> saved_;
};

void AppendValue(xmlDocPtr doc, const DomBackend::Cursor& c, std::string& out) {
    out.clear();
    if (c.ns) {
        AppendPlainUri(c.ns->href, out);
        return;
    }
    xmlNodePtr n = c.node;
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            AppendDescendantText(doc, n->children, out);
            break;
        case XML_ENTITY_REF_NODE: {
            // The reference alone, not its siblings.
            xmlEntityPtr entity = xmlGetDocEntity(doc, n->name);
            if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY)
                AppendDescendantText(doc, entity->children, out);
            else if (entity && entity->content)
                out.append(S(entity->content));
            break;
        }
        default:
            out.append(S(n->content));
            break;
    }
}

// --- Handles ---

std::shared_ptr<XmlNodeRecord> Acquire(const std::shared_ptr<XmlDocState>& state, xmlNodePtr node,
                                       xmlNsPtr ns) {
    // One record per node means that all handles to it go stale together. The slot is a raw
    // pointer that does not keep the record alive, which is why ~XmlNodeRecord has to clear it.
    void*& slot = ns ? ns->_private : node->_private;
    if (slot)
        return static_cast<XmlNodeRecord*>(slot)->shared_from_this();
    auto record = std::make_shared<XmlNodeRecord>();
    record->state = state;
    record->node = node;
    record->ns = ns;
    slot = record.get();
    return record;
}

// Cuts both directions, so the record's destructor later sees a stale record and leaves the freed
// node alone. Must run while the node's memory is still valid.
void Forget(void*& slot) {
    if (!slot)
        return;
    auto* record = static_cast<XmlNodeRecord*>(slot);
    record->node = nullptr;
    record->ns = nullptr;
    slot = nullptr;
}

// Makes every handle into the subtree stale before the engine frees it. Entity content
// belongs to its declaration, not to the reference, and is left alone.
void ForgetSubtree(xmlNodePtr top) {
    std::vector<xmlNodePtr> pending{top};
    while (!pending.empty()) {
        xmlNodePtr n = pending.back();
        pending.pop_back();
        Forget(n->_private);
        // Other node types have no declarations or attributes of their own to visit. This is also
        // where an entity reference stops, before its children lead into the declaration.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next)
            Forget(ns->_private);
        // The text nodes below an attribute are not visited: cursors reach the attribute itself
        // and never its children, so those have no record.
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            Forget(a->_private);
        for (xmlNodePtr child = n->children; child; child = child->next)
            pending.push_back(child);
    }
}

// The order matters: unlinking stops the neighbours and the parent from pointing at the node, the
// records are cleared while the memory can still be read, and the memory goes last.
void FreeDetached(xmlNodePtr node) {
    xmlUnlinkNode(node);
    ForgetSubtree(node);
    xmlFreeNode(node);
}

// First attribute of an element (namespace declarations first), then the next one.
bool FirstAttribute(xmlNodePtr element, DomBackend::Cursor& out) {
    // The engine keeps namespace declarations in a list apart from the attributes. FirstAttribute
    // and NextAttribute present the two lists as one.
    if (element->nsDef) {
        out = {element, element->nsDef};
        return true;
    }
    if (element->properties) {
        out = {reinterpret_cast<xmlNodePtr>(element->properties), nullptr};
        return true;
    }
    return false;
}

// For a declaration c.node is the element; for an attribute it is the attribute itself. After the
// last declaration the walk therefore crosses over to the element's properties.
bool NextAttribute(const DomBackend::Cursor& c, DomBackend::Cursor& out) {
    if (c.ns) {
        if (c.ns->next) {
            out = {c.node, c.ns->next};
            return true;
        }
        if (c.node->properties) {
            out = {reinterpret_cast<xmlNodePtr>(c.node->properties), nullptr};
            return true;
        }
        return false;
    }
    if (c.node->next) {
        out = {c.node->next, nullptr};
        return true;
    }
    return false;
}

// One step of a path from c; false when nothing has the name. At document level c moves
// to the root element whether or not it matches.
bool Step(xmlDocPtr doc, DomBackend::Cursor& c, std::string_view name, bool textStep) {
    // FindChild relies on c having moved to the root even when the name does not match.
    if (!c.node) {
        xmlNodePtr root = xmlDocGetRootElement(doc);
        if (!root)
            return false;
        c = {root, nullptr};
        return NameMatches(c, name);
    }
    // A "#text" step stays where it is, because the value of a node already is its text.
    if (textStep)
        return true;
    // Attributes, declarations, text and the like have nothing below them that a path could name.
    if (c.ns || c.node->type != XML_ELEMENT_NODE)
        return false;
    xmlNodePtr element = c.node;
    // The order decides between equal names: declarations, then attributes, then children, each in
    // list order. With an attribute id and a child element id, the step "id" finds the attribute.
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
        DomBackend::Cursor candidate{element, ns};
        if (NameMatches(candidate, name)) {
            c = candidate;
            return true;
        }
    }
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        DomBackend::Cursor candidate{reinterpret_cast<xmlNodePtr>(a), nullptr};
        if (NameMatches(candidate, name)) {
            c = candidate;
            return true;
        }
    }
    for (xmlNodePtr child = element->children; child; child = child->next) {
        DomBackend::Cursor candidate{child, nullptr};
        if (NameMatches(candidate, name)) {
            c = candidate;
            return true;
        }
    }
    return false;
}

// Walks every name of the path from c; false at the first one not found.
bool WalkPath(xmlDocPtr doc, const char16_t* path, DomBackend::Cursor& c, bool& any) {
    // When the walk fails, c stays at the last place reached. A path without names succeeds and
    // leaves c at the start.
    thread_local std::string step;
    std::u16string_view name;
    any = false;
    while (NextPathName(path, name)) {
        any = true;
        ToUtf8(name, step, false);
        if (!Step(doc, c, step, name == u"#text"))
            return false;
    }
    return true;
}

// xmlValidateQName returns 0 for a valid name and here allows no blanks around it. "item" and
// "x:item" pass; "1a" and "a:b:c" do not.
bool IsValidName(const std::string& name) {
    return !name.empty() && xmlValidateQName(X(name), 0) == 0;
}

// The encoding named by the XML declaration at the start of the text, if any.
bool DeclaredEncoding(std::u16string_view text, std::string& out) {
    // A byte order mark may stand before the declaration.
    if (!text.empty() && text[0] == 0xFEFF)
        text.remove_prefix(1);
    // The blank after "<?xml" tells the declaration from an instruction such as
    // "<?xml-stylesheet".
    if (text.size() < 6 || text.substr(0, 5) != u"<?xml" ||
        (text[5] != u' ' && text[5] != u'\t' && text[5] != u'\r' && text[5] != u'\n'))
        return false;
    size_t end = text.find(u"?>");
    if (end == std::u16string_view::npos)
        return false;
    // Keeps the search inside the declaration, so the word "encoding" further down in the document
    // is not picked up.
    std::u16string_view declaration = text.substr(0, end);
    size_t at = declaration.find(u"encoding");
    if (at == std::u16string_view::npos)
        return false;
    // Skips the 8 characters of "encoding".
    size_t i = at + 8;
    auto skipSpace = [&] {
        while (i < declaration.size() && (declaration[i] == u' ' || declaration[i] == u'\t' ||
                                          declaration[i] == u'\r' || declaration[i] == u'\n'))
            ++i;
    };
    skipSpace();
    if (i >= declaration.size() || declaration[i] != u'=')
        return false;
    ++i;
    skipSpace();
    if (i >= declaration.size() || (declaration[i] != u'"' && declaration[i] != u'\''))
        return false;
    // The value ends at the same kind of quote that opened it.
    char16_t quote = declaration[i++];
    size_t close = declaration.find(quote, i);
    if (close == std::u16string_view::npos)
        return false;
    ToUtf8(declaration.substr(i, close - i), out, false);
    return true;
}

// Declared names that fit text already held in 16-bit units. With any other name ReadAsUtf16
// declines.
bool IsUtf16Name(const std::string& name) {
    static const char* const kNames[] = {"utf-16", "utf16",           "utf-16le", "utf-16be",
                                         "ucs-2",  "iso-10646-ucs-2", "unicode"};
    for (const char* candidate : kNames) {
        if (EqualsNoCase(name, candidate))
            return true;
    }
    return false;
}

}  // namespace

// --- DomBackend ---

DomBackend::DomBackend(XmlDocument& owner) : owner_(owner) {}

// Handles that are still held turn stale but may outlive the backend.
DomBackend::~DomBackend() {
    Release();
}

bool DomBackend::HasDocument() const {
    return state_ && state_->doc;
}

// The gate for handles passed in from outside. A null handle means the document level and gives an
// empty cursor; out is written only on success.
bool DomBackend::Resolve(const XmlNode& handle, Cursor& out) const {
    if (!HasDocument())
        return false;
    if (handle.IsNull()) {
        out = {};
        return true;
    }
    const XmlNodeRecord& record = *handle.record_;
    // Each load or Create makes a new state, so comparing states also catches handles from an
    // earlier document of this same backend.
    if (!record.Live() || record.state != state_)
        return false;  // removed, replaced, or from another document
    out = {record.node, record.ns};
    return true;
}

// The reverse of Resolve: the document level becomes a null handle. Needs a current document,
// since the record takes its state.
XmlNode DomBackend::Handle(const Cursor& cursor) const {
    if (!cursor.node)
        return XmlNode();
    return XmlNode(Acquire(state_, cursor.node, cursor.ns));
}

int DomBackend::Create(int flags) {
    InitEngine();
    // The old document goes first, so if the new one cannot be made the backend is left with none.
    Release();
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (!doc)
        return 0;
    state_ = std::make_shared<XmlDocState>();
    state_->doc = doc;
    flags_ = flags;
    return 1;
}

void DomBackend::Release() {
    if (!state_)
        return;
    // The records share this state object, so clearing doc makes them all stale at once, with no
    // walk over the tree. It has to happen before xmlFreeDoc.
    xmlDocPtr doc = state_->doc;
    state_->doc = nullptr;  // handles see a stale document from here on
    state_.reset();
    if (doc)
        xmlFreeDoc(doc);
}

int DomBackend::ParseBytes(const char* bytes, size_t size, const char* encoding, int extraOptions) {
    if (size == 0 || size > static_cast<size_t>(INT_MAX))
        return 0;
    InitEngine();
    QuietErrors quiet;
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context)
        return 0;
    FirstParseError first;
    context->_private = &first;
    context->sax->serror = kRecordFirstError;
    // Entities stay references, no DTD is fetched or validated against, no network, and
    // the engine's limits on depth and entity expansion stay in force.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions;
    if (flags_ & XmlDocument::Recover)
        options |= XML_PARSE_RECOVER;
    xmlDocPtr doc = xmlCtxtReadMemory(context, bytes, static_cast<int>(size), nullptr, encoding, options);
    if (!doc) {
        const xmlError* error = xmlCtxtGetLastError(context);
        if (first.seen)
            NoteError(first.line, first.message.c_str());
        else if (error)
            NoteError(error->line, error->message);
    }
    xmlFreeParserCtxt(context);
    if (!doc)
        return 0;
    // What recovery makes of text with no element in it is no document.
    if (!xmlDocGetRootElement(doc) || !EntityTextWithinLimit(doc)) {
        xmlFreeDoc(doc);
        return 0;
    }
    Release();
    state_ = std::make_shared<XmlDocState>();
    state_->doc = doc;
    return 1;
}

void DomBackend::NoteError(int line, const char* message) {
    // The first attempt's fault is the one worth telling: later attempts read the same
    // text differently and fail for reasons of their own.
    if (errorLine_ != 0 || !errorText_.empty())
        return;
    errorLine_ = line;
    errorText_ = message ? message : "";
    while (!errorText_.empty() && (errorText_.back() == '\n' || errorText_.back() == ' '))
        errorText_.pop_back();
}

int DomBackend::ReadAsUtf16(std::u16string_view text) {
    // Text that is already decoded cannot be in the byte encoding its declaration names.
    std::string declared;
    if (DeclaredEncoding(text, declared) && !IsUtf16Name(declared))
        return 0;
    // Lays the units out low byte first, whatever the byte order of the machine: U+20AC becomes AC
    // 20.
    std::vector<char> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    // The encoding is given here and the declared one ignored. A declaration of utf-16be is
    // accepted above, yet the bytes just built are little-endian.
    return ParseBytes(bytes.data(), bytes.size(), "UTF-16LE", XML_PARSE_IGNORE_ENC);
}

// For text whose units are really the undecoded bytes of a file, one byte each. The units C3 A9
// are passed on as two bytes and read as U+00E9 when the document is UTF-8.
int DomBackend::ReadAsBytes(std::u16string_view text) {
    // A unit above 0xFF means decoded text: its low bytes would parse as something else.
    std::vector<char> bytes(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] > 0xFF)
            return 0;
        bytes[i] = static_cast<char>(text[i]);
    }
    return ParseBytes(bytes.data(), bytes.size(), nullptr, 0);
}

int DomBackend::LoadText(const WideString& text) {
    Release();
    errorLine_ = 0;
    errorText_.clear();
    std::u16string_view view = text.View();
    if (view.empty())
        return 0;
    if (ReadAsUtf16(view) || ReadAsBytes(view))
        return 1;
    // Last: the same text without its first encoding attribute.
    char16_t quote = u'"';
    size_t at = FindNoCase(view, u"encoding=\"");
    if (at == std::u16string_view::npos) {
        quote = u'\'';
        at = FindNoCase(view, u"encoding='");
    }
    if (at == std::u16string_view::npos)
        return 0;
    size_t close = view.find(quote, at + 10);
    if (close == std::u16string_view::npos)
        return 0;
    std::u16string copy(view);
    copy.erase(at, close + 1 - at);
    return ReadAsUtf16(copy) || ReadAsBytes(copy) ? 1 : 0;
}

int DomBackend::LoadFile(const char16_t* path) {
    Release();
    if (!path || !*path)
        return 0;
    FileHandle file;
    if (!file.Open(path, kOpenRead))
        return 0;
    int64_t size = file.Size();
    // An empty file is no document, and ParseBytes takes no more than INT_MAX bytes.
    if (size <= 0 || size > INT_MAX)
        return 0;
    std::vector<char> bytes(static_cast<size_t>(size));
    if (!file.Read(bytes.data(), bytes.size()))
        return 0;
    file.Close();
    // The declaration or byte order mark decides the encoding, UTF-8 without either.
    return ParseBytes(bytes.data(), bytes.size(), nullptr, 0);
}

int DomBackend::NodeText(const XmlNode& node, WideString& out) {
    out.Assign(u"");
    Cursor c;
    if (!Resolve(node, c))
        return 0;
    if (!c.node)
        return DocumentText(out);
    std::string text;
    if (c.ns) {
        AppendName(c, text);
        text += "=\"";
        std::string escaped;
        text.append(EscapeUri(S(c.ns->href), escaped) ? escaped : std::string(S(c.ns->href)));
        text += '"';
        AssignUtf8(out, text);
        return 1;
    }
    QuietErrors quiet;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer)
        return 0;
    int written;
    {
        EscapedNamespaceUris escaped(state_->doc);
        written = xmlNodeDump(buffer, state_->doc, c.node, 0, 0);
    }
    if (written >= 0)
        AssignUtf8(out, xmlBufferContent(buffer));
    xmlBufferFree(buffer);
    return written >= 0 ? 1 : 0;
}

int DomBackend::DocumentText(WideString& out) {
    out.Assign(u"");
    if (!HasDocument())
        return 0;
    QuietErrors quiet;
    xmlChar* memory = nullptr;
    int size = 0;
    {
        EscapedNamespaceUris escaped(state_->doc);
        xmlDocDumpMemoryEnc(state_->doc, &memory, &size, "UTF-8");
    }
    std::unique_ptr<xmlChar, XmlFreeDeleter> owned(memory);
    if (!memory)
        return 0;
    AssignUtf8(out, std::string_view(reinterpret_cast<const char*>(memory), static_cast<size_t>(size)));
    return 1;
}

int DomBackend::SaveFile(const char16_t* path, int permissions) {
    if (!HasDocument() || !path || !*path)
        return 0;
    xmlChar* memory = nullptr;
    int size = 0;
    {
        QuietErrors quiet;
        EscapedNamespaceUris escaped(state_->doc);
        xmlDocDumpMemoryEnc(state_->doc, &memory, &size, "UTF-8");
    }
    std::unique_ptr<xmlChar, XmlFreeDeleter> owned(memory);
    if (!memory || size < 0)
        return 0;
    // A file this program could not read again would cost the user what it holds at the next
    // start; the file on disk stays as it was instead.
    if (!ParsesAgain(reinterpret_cast<const char*>(memory), static_cast<size_t>(size)))
        return 0;
    return ReplaceFileAtomically(path, memory, static_cast<size_t>(size), permissions);
}

// With out null it simply tests whether the path leads to a node. The document level itself has no
// value and counts as not found.
int DomBackend::GetValue(const char16_t* path, WideString* out, const XmlNode& start) {
    Cursor c;
    bool any = false;
    if (!Resolve(start, c) || !WalkPath(state_->doc, path, c, any) || !c.node) {
        if (out)
            out->Assign(u"");
        return 0;
    }
    if (out) {
        thread_local std::string value;
        AppendValue(state_->doc, c, value);
        AssignUtf8(*out, value);
    }
    return 1;
}

// Takes one step from current, or with an empty name visits the children through callback. On a
// step, current is both the start and the result.
int DomBackend::FindChild(const char16_t* name, EnumerateCallback callback, void* context, XmlNode& current,
                          WideString* value) {
    if (value)
        value->Assign(u"");
    Cursor c;
    if (!Resolve(current, c))
        return 0;
    if (!name || !*name)
        return callback ? VisitChildren(c, callback, context) : 0;
    std::string step;
    ToUtf8(View(name), step, false);
    bool found = Step(state_->doc, c, step, View(name) == u"#text");
    // Set before found is checked: from the document level, current becomes the root element even
    // when the name differs. From any other node a failed step leaves c, and so current, on the
    // same node.
    if (c.node)
        current = Handle(c);
    if (!found)
        return 0;
    if (value) {
        std::string text;
        AppendValue(state_->doc, c, text);
        AssignUtf8(*value, text);
    }
    return 1;
}

// Visits attributes, then child nodes. A callback result of 1 ends the walk and is returned;
// otherwise the last callback's result is, or 0 when there was nothing to visit.
int DomBackend::VisitChildren(const Cursor& start, EnumerateCallback callback, void* context) {
    // Holds on to the state the walk began with, since a callback that loads another document
    // replaces state_.
    std::shared_ptr<XmlDocState> state = state_;
    WideString name;
    WideString value;
    std::string text;
    auto visit = [&](int isAttribute, const std::shared_ptr<XmlNodeRecord>& record) {
        Cursor c{record->node, record->ns};
        AppendName(c, text);
        AssignUtf8(name, text);
        AppendValue(state->doc, c, text);
        AssignUtf8(value, text);
        return callback(isAttribute, XmlNode(record), name, value, context, owner_);
    };
    if (!start.node) {
        // At the document level only the root element is visited, not the comments or instructions
        // beside it.
        xmlNodePtr root = xmlDocGetRootElement(state->doc);
        return root ? visit(0, Acquire(state, root, nullptr)) : 0;
    }
    if (start.ns || start.node->type != XML_ELEMENT_NODE)
        return 0;

    // The callback may change the document: each step holds a handle to the next node and
    // stops when that node (or the element) has gone.
    std::shared_ptr<XmlNodeRecord> element = Acquire(state, start.node, nullptr);
    int result = 0;
    Cursor c;
    std::shared_ptr<XmlNodeRecord> current;
    if (FirstAttribute(start.node, c))
        current = Acquire(state, c.node, c.ns);
    while (current) {
        // The next attribute is found and given a record before the callback runs, because
        // afterwards current may have been freed and could not lead on.
        Cursor next;
        std::shared_ptr<XmlNodeRecord> following;
        if (NextAttribute({current->node, current->ns}, next))
            following = Acquire(state, next.node, next.ns);
        result = visit(1, current);
        if (result == 1)
            return 1;
        // Without the element there are no children to go on to, and element->node may no longer
        // be followed.
        if (!element->Live())
            return result;
        current = following && following->Live() ? following : nullptr;
    }
    // Read after the attribute callbacks, so children that those added or removed are taken into
    // account.
    current = element->node->children ? Acquire(state, element->node->children, nullptr) : nullptr;
    while (current) {
        std::shared_ptr<XmlNodeRecord> following =
            current->node->next ? Acquire(state, current->node->next, nullptr) : nullptr;
        result = visit(0, current);
        if (result == 1)
            return 1;
        // No separate check of the element is needed here: freeing it makes the records of its
        // children stale as well.
        current = following && following->Live() ? following : nullptr;
    }
    return result;
}

int DomBackend::Enumerate(const char16_t* path, EnumerateCallback callback, void* context,
                          const XmlNode& start) {
    Cursor c;
    bool any = false;
    if (!callback || !Resolve(start, c) || !WalkPath(state_->doc, path, c, any))
        return 0;
    return VisitChildren(c, callback, context);
}

// Builds the element completely before linking it in, so a failure leaves the document as it was.
int DomBackend::AppendElement(const XmlNode& parent, const char16_t* name, const char16_t* text,
                              XmlNode* out) {
    if (out)
        *out = XmlNode();
    Cursor p;
    if (!Resolve(parent, p) || p.ns)
        return 0;
    std::string elementName;
    ToUtf8(View(name), elementName, false);
    if (!IsValidName(elementName))
        return 0;
    xmlDocPtr doc = state_->doc;
    if (p.node ? p.node->type != XML_ELEMENT_NODE : xmlDocGetRootElement(doc) != nullptr)
        return 0;  // one root element only; text and attributes hold no elements
    QuietErrors quiet;
    // The whole written name becomes the node's name and no namespace is attached. For "x:item"
    // NameOf thus gives a local part "x:item" without prefix, which NameMatches still finds by
    // that same name.
    xmlNodePtr element = xmlNewDocNode(doc, nullptr, X(elementName), nullptr);
    if (!element)
        return 0;
    if (text && *text) {
        std::string content;
        ToUtf8(View(text), content, true);
        // A separate text node takes the text literally. Passed to xmlNewDocNode as content, an
        // "&" would be read as the start of an entity reference.
        xmlNodePtr textNode = xmlNewDocTextLen(doc, X(content), static_cast<int>(content.size()));
        if (!textNode) {
            xmlFreeNode(element);
            return 0;
        }
        xmlAddChild(element, textNode);
    }
    // The document can stand in as parent because xmlDoc begins with the same fields as a node.
    // Once linked, the element belongs to the tree; until then it must be freed here.
    if (!xmlAddChild(p.node ? p.node : reinterpret_cast<xmlNodePtr>(doc), element)) {
        xmlFreeNode(element);
        return 0;
    }
    if (out)
        *out = Handle({element, nullptr});
    return 1;
}

int DomBackend::SetText(const XmlNode& node, const char16_t* text) {
    Cursor c;
    if (node.IsNull() || !Resolve(node, c))
        return 0;
    std::string content;
    ToUtf8(View(text), content, true);
    if (c.ns) {
        xmlFree(const_cast<xmlChar*>(c.ns->href));
        c.ns->href = xmlStrdup(X(StoredUri(content)));
        return c.ns->href ? 1 : 0;
    }
    xmlDocPtr doc = state_->doc;
    QuietErrors quiet;
    xmlNodePtr n = c.node;
    switch (n->type) {
        case XML_ELEMENT_NODE: {
            while (n->children)
                FreeDetached(n->children);
            if (content.empty())
                return 1;
            xmlNodePtr textNode = xmlNewDocTextLen(doc, X(content), static_cast<int>(content.size()));
            if (!textNode)
                return 0;
            xmlAddChild(n, textNode);
            return 1;
        }
        case XML_ATTRIBUTE_NODE: {
            auto* attribute = reinterpret_cast<xmlAttrPtr>(n);
            return xmlSetNsProp(attribute->parent, attribute->ns, attribute->name, X(content)) ? 1 : 0;
        }
        case XML_COMMENT_NODE:
            // A comment cannot hold "--" or end with "-".
            if (content.find("--") != std::string::npos || (!content.empty() && content.back() == '-'))
                return 0;
            xmlNodeSetContent(n, X(content));
            return 1;
        case XML_PI_NODE:
            if (content.find("?>") != std::string::npos)
                return 0;
            xmlNodeSetContent(n, X(content));
            return 1;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            xmlNodeSetContent(n, X(content));
            return 1;
        default:
            return 0;
    }
}

int DomBackend::SetAttribute(const XmlNode& node, const char16_t* name, const char16_t* value) {
    Cursor c;
    if (node.IsNull() || !Resolve(node, c) || c.ns || c.node->type != XML_ELEMENT_NODE)
        return 0;
    std::string attributeName;
    ToUtf8(View(name), attributeName, false);
    if (!IsValidName(attributeName))
        return 0;
    std::string content;
    ToUtf8(View(value), content, true);
    xmlNodePtr element = c.node;
    QuietErrors quiet;

    // "xmlns" and "xmlns:x" are namespace declarations, as the parser makes them.
    bool isDefault = attributeName == "xmlns";
    if (isDefault || attributeName.starts_with("xmlns:")) {
        std::string prefix = isDefault ? std::string() : attributeName.substr(6);
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
            if (isDefault ? ns->prefix == nullptr : S(ns->prefix) == prefix) {
                xmlFree(const_cast<xmlChar*>(ns->href));
                ns->href = xmlStrdup(X(StoredUri(content)));
                return ns->href ? 1 : 0;
            }
        }
        return xmlNewNs(element, X(StoredUri(content)), isDefault ? nullptr : X(prefix)) ? 1 : 0;
    }

    std::string existing;
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        AppendName({reinterpret_cast<xmlNodePtr>(a), nullptr}, existing);
        if (existing == attributeName)
            return xmlSetNsProp(element, a->ns, a->name, X(content)) ? 1 : 0;
    }
    return xmlSetProp(element, X(attributeName), X(content)) ? 1 : 0;
}

int DomBackend::AddProcessingInstruction(const char16_t* target, const char16_t* data) {
    if (!HasDocument())
        return 0;
    std::string targetName;
    ToUtf8(View(target), targetName, false);
    // An instruction's target may not contain a colon, hence the NCName check rather than
    // IsValidName.
    if (targetName.empty() || xmlValidateNCName(X(targetName), 0) != 0)
        return 0;
    // The serialiser writes the XML declaration itself; a second one would break the file.
    if (EqualsNoCase(targetName, "xml"))
        return 1;
    std::string content;
    ToUtf8(View(data), content, true);
    if (content.find("?>") != std::string::npos)
        return 0;
    xmlDocPtr doc = state_->doc;
    QuietErrors quiet;
    xmlNodePtr instruction = xmlNewDocPI(doc, X(targetName), content.empty() ? nullptr : X(content));
    if (!instruction)
        return 0;
    // Before the root element, where instructions for the document's reader belong.
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Each instruction goes directly before the root, so several keep the order in which they were
    // added. Without a root they are appended, and a root added later follows them.
    xmlNodePtr added = root ? xmlAddPrevSibling(root, instruction)
                            : xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), instruction);
    if (!added) {
        xmlFreeNode(instruction);
        return 0;
    }
    return 1;
}

int DomBackend::RemoveChild(const XmlNode& parent, const XmlNode& child) {
    Cursor p;
    Cursor c;
    if (child.IsNull() || !Resolve(parent, p) || !Resolve(child, c) || p.ns || c.ns)
        return 0;
    // With a null parent handle the child must sit at the top level, such as the root element.
    // Once the root is removed, AppendElement accepts a new one.
    xmlNodePtr expected = p.node ? p.node : reinterpret_cast<xmlNodePtr>(state_->doc);
    // An attribute's parent is its element too, so the parent check alone would let attributes
    // through.
    if (c.node->type == XML_ATTRIBUTE_NODE || c.node->parent != expected)
        return 0;
    // Handles to the child and to everything below it are stale from here on, including the one
    // passed in.
    FreeDetached(c.node);
    return 1;
}

}  // namespace nimbo
