#pragma once

#include <cstdint>
#include <memory>

#include "foundation/WideString.h"

namespace nimbo {

class IconEntry;

// A reference to one element of the document a host has loaded. It stays usable while
// that document is shown; after a new load its operations fail (0, or nothing read).
class BrowserElement {
public:
    virtual ~BrowserElement() = default;

    // Lower-case tag name ("img", "input", "select").
    virtual WideString TagName() const = 0;
    // 1 and the value when the attribute is present; 0 and out empty otherwise.
    virtual int GetAttribute(const char16_t* name, WideString& out) const = 0;
    virtual int SetAttribute(const char16_t* name, const char16_t* value) = 0;

    virtual int GetInnerHtml(WideString& out) const = 0;
    virtual int SetInnerHtml(const char16_t* html) = 0;

    // The current value of a text input (what the user typed); 0 for other elements.
    virtual int GetValue(WideString& out) const = 0;
    virtual int SetValue(const char16_t* text) = 0;

    // The selected option of a drop-down list; -1 for other elements or no selection.
    virtual int GetSelectedIndex() const = 0;
    // 1 when the element is a list and index names one of its options.
    virtual int SetSelectedIndex(int index) = 0;

    // The layout height in CSS pixels (0 when not laid out).
    virtual int OffsetHeight() const = 0;
    // One inline style property, e.g. ("display", "none").
    virtual int SetStyle(const char16_t* property, const char16_t* value) = 0;

    // An image's source as the browser resolves it (absolute); 0 for elements without one.
    virtual int GetSource(WideString& out) const = 0;
    virtual int SetSource(const char16_t* url) = 0;

    virtual int Focus() = 0;
    virtual int Click() = 0;

    // Draws the icon of entry in place of this image from now on (transparent where there
    // is no icon yet, which is what it shows until the download arrives). The element keeps
    // its size and does not take part in hit testing. 0 when the element is not an image.
    virtual int AttachIconPainter(IconEntry& entry) = 0;
};

}  // namespace nimbo
