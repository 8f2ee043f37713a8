#pragma once

namespace nimbo {

class SyncList;

// A record that can sit in one SyncList at a time. The list owns it and deletes it
// through the virtual destructor.
class ListElement {
public:
    ListElement() = default;
    ListElement(const ListElement&) : next_(nullptr), previous_(nullptr), owner_(nullptr) {}
    ListElement& operator=(const ListElement&) { return *this; }
    virtual ~ListElement() = default;

private:
    friend class SyncList;
    ListElement* next_ = nullptr;
    ListElement* previous_ = nullptr;
    SyncList* owner_ = nullptr;  // the list it sits in, so Remove can refuse foreign elements
};

}  // namespace nimbo
