#pragma once

#include <string>

#include <memory>
#include <string_view>

#include "foundation/WideString.h"

namespace nimbo {

class XmlDocument;

namespace detail {
struct XmlNodeRecord;
}

// A counted handle to one element, attribute, namespace declaration or other child node of
// a document. Copies share one record per engine node. A null handle stands for the
// document itself (as a start node: "begin at the root element"; as a parent: "the
// document"). A handle never dangles: once its node has been removed or replaced, or its
// document closed or reloaded, every operation given it fails; it is never taken for null.
class XmlNode {
public:
    XmlNode() = default;

    bool IsNull() const { return record_ == nullptr; }
    explicit operator bool() const { return record_ != nullptr; }
    // The same node of the same document (both null counts as the same).
    bool operator==(const XmlNode& other) const { return record_ == other.record_; }

private:
    friend class DomBackend;
    explicit XmlNode(std::shared_ptr<detail::XmlNodeRecord> record) : record_(std::move(record)) {}

    std::shared_ptr<detail::XmlNodeRecord> record_;
};

// Called by Enumerate for each attribute (isAttribute 1) and child node (0) of the node
// reached; node is valid for the call. Returning 1 stops the enumeration.
using EnumerateCallback = int (*)(int isAttribute, const XmlNode& node, const WideString& name,
                                  const WideString& value, void* context, XmlDocument& document);

// The engine behind XmlDocument. Paths are names separated by '\'; all operations return 1
// or 0 and never throw.
class XmlBackend {
public:
    XmlBackend() = default;
    XmlBackend(const XmlBackend&) = delete;
    XmlBackend& operator=(const XmlBackend&) = delete;

    // Makes a new empty engine document, dropping the previous one.
    virtual int Create(int flags) = 0;
    // Drops the engine document; every handle into it becomes stale.
    virtual void Release() = 0;
    virtual int LoadText(const WideString& text) = 0;
    // Where and why the last load gave up (line 0 and "" when it did not, or cannot say).
    virtual int LastErrorLine() const { return 0; }
    virtual std::string LastErrorText() const { return std::string(); }
    virtual int LoadFile(const char16_t* path) = 0;
    // Markup of one node, and of the whole document (UTF-8 declaration, no indentation).
    virtual int NodeText(const XmlNode& node, WideString& out) = 0;
    virtual int DocumentText(WideString& out) = 0;
    // permissions -1 keeps an existing file's mode (a new file gets 0666 less the umask).
    virtual int SaveFile(const char16_t* path, int permissions) = 0;
    virtual int GetValue(const char16_t* path, WideString* out, const XmlNode& start) = 0;
    // One path step from current. With a name, current moves to the node found (the root
    // element at document level, found or not) and value receives its text. Without a name
    // (nullptr or ""), the callback visits the node's attributes, then its children.
    virtual int FindChild(const char16_t* name, EnumerateCallback callback, void* context, XmlNode& current,
                          WideString* value) = 0;
    virtual int Enumerate(const char16_t* path, EnumerateCallback callback, void* context,
                          const XmlNode& start) = 0;
    virtual int AppendElement(const XmlNode& parent, const char16_t* name, const char16_t* text,
                              XmlNode* out) = 0;
    virtual int SetText(const XmlNode& node, const char16_t* text) = 0;
    virtual int SetAttribute(const XmlNode& node, const char16_t* name, const char16_t* value) = 0;
    virtual int AddProcessingInstruction(const char16_t* target, const char16_t* data) = 0;
    virtual int RemoveChild(const XmlNode& parent, const XmlNode& child) = 0;
    virtual ~XmlBackend() = default;
};

// Splits off the next non-empty name of a backslash path; false at the end. Leading,
// trailing and doubled separators are skipped.
inline bool NextPathName(const char16_t*& cursor, std::u16string_view& name) {
    if (!cursor)
        return false;
    while (*cursor == u'\\')
        ++cursor;
    if (!*cursor)
        return false;
    const char16_t* start = cursor;
    while (*cursor && *cursor != u'\\')
        ++cursor;
    name = std::u16string_view(start, static_cast<size_t>(cursor - start));
    return true;
}

}  // namespace nimbo
