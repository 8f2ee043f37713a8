#pragma once

#include <cstdint>

#include "foundation/DomBackend.h"
#include "foundation/XmlBackend.h"

namespace nimbo {

// The program's one XML type. A node is named by a path of element and attribute names
// joined with '\' ("rss\channel\title", "feed\link\href"); names are compared with their
// prefixes as written, ignoring the case of ASCII letters, except the step "#text" (the
// current node's own text), which is compared exactly. Empty names in a path are skipped.
// Attributes are preferred to child elements of the same name.
//
// A document belongs to the thread that made it; documents on different threads are
// independent. There is no runtime to initialise: the engine is set up once per process.
class XmlDocument {
public:
    static constexpr int NoValidation = 1;
    static constexpr int NoExternals = 2;
    static constexpr int AllowDtd = 4;
    // A document that is not well-formed is read as far as the engine can make sense of it
    // (still without network or external entities); LoadText then fails only when nothing
    // could be read at all.
    static constexpr int Recover = 8;

    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Binds the engine and makes an empty document, dropping any previous one.
    int Create(int flags);
    void CloseDocument();
    bool IsBound() const { return active_ != nullptr; }

    // Decoded UTF-16 text or byte text (one unit per byte, decoded by its declaration).
    int LoadText(const WideString& text);
    // Where and why the last LoadText gave up: line 0 and "" when it did not or cannot say.
    int LastErrorLine() const;
    std::string LastErrorText() const;
    int LoadFile(const char16_t* path);
    // Written in UTF-8 to a temporary file beside the target, then renamed over it; an
    // existing target keeps its permissions unless permissions (a mode such as 0600) is given.
    int SaveFile(const char16_t* path, int permissions = -1);

    // 1 when the whole path was found; out receives the last node's text, else "".
    int GetValue(const char16_t* path, WideString* out, const XmlNode& start = XmlNode());
    // Leading white space is skipped; a text that then does not start with a digit, or does
    // not fit 64 bits, gives the default. Hexadecimal accepts a "0x" prefix.
    uint64_t GetNumber(const char16_t* path, uint64_t defaultValue, const XmlNode& start = XmlNode());
    uint64_t GetHexNumber(const char16_t* path, uint64_t defaultValue, const XmlNode& start = XmlNode());
    int SetNumber(const char16_t* path, uint64_t value, const XmlNode& start = XmlNode());
    int SetValue(const char16_t* path, const char16_t* text, const XmlNode& start = XmlNode());
    // The node reached, appending the elements that are missing; null on failure.
    XmlNode FindOrCreate(const char16_t* path, const XmlNode& start = XmlNode());
    // The last callback's result; 0 when the path was not found or no call was made.
    int Enumerate(const char16_t* path, EnumerateCallback callback, void* context,
                  const XmlNode& start = XmlNode());

    // Text written into the document has characters that XML cannot carry (controls other
    // than tab, LF and CR, U+FFFE, U+FFFF, unpaired surrogates) replaced by U+FFFD, so a
    // saved document always loads again.
    int AppendElement(const XmlNode& parent, const char16_t* name, const char16_t* text = nullptr,
                      XmlNode* out = nullptr);
    int SetText(const XmlNode& node, const char16_t* text);
    int SetAttribute(const XmlNode& node, const char16_t* name, const char16_t* value);
    int RemoveChild(const XmlNode& parent, const XmlNode& child);

    XmlBackend* Backend() { return active_; }

private:
    uint64_t GetNumberInBase(const char16_t* path, uint64_t defaultValue, const XmlNode& start,
                             unsigned base);

    DomBackend dom_;
    XmlBackend* active_ = nullptr;
};

}  // namespace nimbo
