#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/XmlBackend.h"

namespace nimbo {

namespace detail {
struct XmlDocState;
}

// The XML engine on libxml2. The parser never touches the network or the file system:
// external entities and DTD subsets are refused by a process-wide loader, entities are not
// substituted, and the engine's size limits stay on; a document whose entity references
// would add more than ten million bytes of text in all is refused. A document type
// declaration is accepted (its internal subset is read; nothing external is loaded)
// whatever the flags.
//
// Names are qualified names as written ("content:encoded"). An element's attributes are
// its namespace declarations ("xmlns", "xmlns:x") first, then its ordinary attributes,
// each group in document order. Child nodes are elements, "#text", "#cdata-section",
// "#comment", processing instructions (by target) and entity references (by name);
// whitespace-only text between elements is kept as written. Values are not trimmed.
class DomBackend final : public XmlBackend {
public:
    explicit DomBackend(XmlDocument& owner);
    ~DomBackend() override;

    int Create(int flags) override;
    void Release() override;
    int LoadText(const WideString& text) override;
    int LastErrorLine() const override { return errorLine_; }
    std::string LastErrorText() const override { return errorText_; }
    int LoadFile(const char16_t* path) override;
    int NodeText(const XmlNode& node, WideString& out) override;
    int DocumentText(WideString& out) override;
    int SaveFile(const char16_t* path, int permissions) override;
    int GetValue(const char16_t* path, WideString* out, const XmlNode& start) override;
    int FindChild(const char16_t* name, EnumerateCallback callback, void* context, XmlNode& current,
                  WideString* value) override;
    int Enumerate(const char16_t* path, EnumerateCallback callback, void* context,
                  const XmlNode& start) override;
    int AppendElement(const XmlNode& parent, const char16_t* name, const char16_t* text,
                      XmlNode* out) override;
    int SetText(const XmlNode& node, const char16_t* text) override;
    int SetAttribute(const XmlNode& node, const char16_t* name, const char16_t* value) override;
    int AddProcessingInstruction(const char16_t* target, const char16_t* data) override;
    int RemoveChild(const XmlNode& parent, const XmlNode& child) override;

    struct Cursor;

private:
    bool HasDocument() const;
    bool Resolve(const XmlNode& handle, Cursor& out) const;
    XmlNode Handle(const Cursor& cursor) const;
    int ParseBytes(const char* bytes, size_t size, const char* encoding, int extraOptions);
    void NoteError(int line, const char* message);

    int errorLine_ = 0;
    std::string errorText_;
    int ReadAsUtf16(std::u16string_view text);
    int ReadAsBytes(std::u16string_view text);
    int VisitChildren(const Cursor& cursor, EnumerateCallback callback, void* context);

    XmlDocument& owner_;
    std::shared_ptr<detail::XmlDocState> state_;  // null when there is no engine document
    int flags_ = 0;
};

}  // namespace nimbo
