/*
 * Puts number parsing and path building on top of an engine reached through active_, to which the
 * other calls are passed on. Create has to succeed before anything else can work: while active_ is
 * null, operations answer 0, an empty text, a null handle or the caller's default. Numbers are
 * read through GetValue and ParseNumber, and written as decimal text through SetValue, which finds
 * or builds the path before setting the text.
 */
#include "foundation/XmlDocument.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "foundation/Ascii.h"

namespace nimbo {

namespace {

bool IsXmlSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Digits from the start of the text (after white space), as far as they go. 0 when there
// is no digit or the number does not fit.
int ParseNumber(const WideString& text, unsigned base, uint64_t& out) {
    const char16_t* p = text.Text();
    const char16_t* end = p + text.Length();
    while (p < end && IsXmlSpace(*p))
        ++p;
    // The prefix is skipped only when a hex digit follows it, so "0x1F" gives 31, while a bare
    // "0x" is read as the digit 0 and succeeds with 0.
    if (base == 16 && end - p >= 3 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') &&
        HexDigitValue(p[2]) >= 0)
        p += 2;
    uint64_t value = 0;
    int digits = 0;
    for (; p < end; ++p, ++digits) {
        int digit = HexDigitValue(*p);
        // Trailing text ends the number without failing it: in base 10, "12ab" gives 12, since a
        // has the value 10.
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            break;
        // Tests value * base + digit against the maximum before computing it, as the unsigned
        // result would wrap silently. In base 10, 1844674407370955161 can still take a 5 but not a
        // 6.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / base)
            return 0;
        value = value * base + static_cast<unsigned>(digit);
    }
    if (digits == 0)
        return 0;
    out = value;
    return 1;
}

}  // namespace

XmlDocument::XmlDocument() : dom_(*this) {}

XmlDocument::~XmlDocument() {
    CloseDocument();
}

int XmlDocument::Create(int flags) {
    // The old document goes first, so a failed Create leaves no document open rather than the
    // previous one.
    CloseDocument();
    if (!dom_.Create(flags))
        return 0;
    active_ = &dom_;
    return 1;
}

void XmlDocument::CloseDocument() {
    if (active_)
        active_->Release();
    // Clearing the pointer makes a second close, such as the destructor's after an explicit one,
    // do nothing.
    active_ = nullptr;
}

int XmlDocument::LoadText(const WideString& text) {
    return active_ ? active_->LoadText(text) : 0;
}

int XmlDocument::LastErrorLine() const {
    return active_ ? active_->LastErrorLine() : 0;
}

std::string XmlDocument::LastErrorText() const {
    return active_ ? active_->LastErrorText() : std::string();
}

int XmlDocument::LoadFile(const char16_t* path) {
    return active_ ? active_->LoadFile(path) : 0;
}

int XmlDocument::SaveFile(const char16_t* path, int permissions) {
    return active_ ? active_->SaveFile(path, permissions) : 0;
}

int XmlDocument::GetValue(const char16_t* path, WideString* out, const XmlNode& start) {
    if (!active_) {
        // Clears the caller's text so that an earlier value is not mistaken for a result.
        if (out)
            out->Assign(u"");
        return 0;
    }
    return active_->GetValue(path, out, start);
}

uint64_t XmlDocument::GetNumber(const char16_t* path, uint64_t defaultValue, const XmlNode& start) {
    return GetNumberInBase(path, defaultValue, start, 10);
}

uint64_t XmlDocument::GetHexNumber(const char16_t* path, uint64_t defaultValue, const XmlNode& start) {
    return GetNumberInBase(path, defaultValue, start, 16);
}

uint64_t XmlDocument::GetNumberInBase(const char16_t* path, uint64_t defaultValue, const XmlNode& start,
                                      unsigned base) {
    WideString text;
    uint64_t value = 0;
    // A missing value and an unusable one look the same to the caller: "", "-5" and a number
    // beyond 64 bits all give the default.
    if (!GetValue(path, &text, start) || !ParseNumber(text, base, value))
        return defaultValue;
    return value;
}

int XmlDocument::SetNumber(const char16_t* path, uint64_t value, const XmlNode& start) {
    // The largest 64-bit value has 20 digits, so 24 units leave room for the terminator.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    char16_t text[24];
    int i = 0;
    for (; digits[i]; ++i)
        text[i] = static_cast<char16_t>(digits[i]);
    text[i] = 0;
    return SetValue(path, text, start);
}

int XmlDocument::SetValue(const char16_t* path, const char16_t* text, const XmlNode& start) {
    XmlNode node = FindOrCreate(path, start);
    if (node.IsNull())
        return 0;
    return SetText(node, text);
}

// Walks the path name by name, adding each element that is not found. With only a present, "a\b\c"
// finds a, appends b to it, then c to b. If a later step fails, elements already added stay in the
// document.
XmlNode XmlDocument::FindOrCreate(const char16_t* path, const XmlNode& start) {
    if (!active_)
        return XmlNode();
    XmlNode current = start;
    std::u16string_view view;
    const char16_t* cursor = path;
    bool any = false;
    while (NextPathName(cursor, view)) {
        any = true;
        std::u16string name(view);
        // Must be noted before FindChild, which at document level moves current to the root
        // element even when the name does not match; the new element would otherwise be added
        // below that root.
        bool atRoot = current.IsNull();
        if (active_->FindChild(name.c_str(), nullptr, nullptr, current, nullptr))
            continue;
        // At document level the engine refuses a second root element, which ends the walk.
        XmlNode parent = atRoot ? XmlNode() : current;
        XmlNode created;
        if (!active_->AppendElement(parent, name.c_str(), nullptr, &created))
            return XmlNode();
        current = created;
    }
    // A path without names yields start itself, so SetValue then writes to the start node, or
    // returns 0 if that is null.
    return any ? current : start;
}

int XmlDocument::Enumerate(const char16_t* path, EnumerateCallback callback, void* context,
                           const XmlNode& start) {
    return active_ ? active_->Enumerate(path, callback, context, start) : 0;
}

int XmlDocument::AppendElement(const XmlNode& parent, const char16_t* name, const char16_t* text,
                               XmlNode* out) {
    return active_ ? active_->AppendElement(parent, name, text, out) : 0;
}

int XmlDocument::SetText(const XmlNode& node, const char16_t* text) {
    return active_ ? active_->SetText(node, text) : 0;
}

int XmlDocument::SetAttribute(const XmlNode& node, const char16_t* name, const char16_t* value) {
    return active_ ? active_->SetAttribute(node, name, value) : 0;
}

int XmlDocument::RemoveChild(const XmlNode& parent, const XmlNode& child) {
    return active_ ? active_->RemoveChild(parent, child) : 0;
}

}  // namespace nimbo
