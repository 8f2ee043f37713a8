#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// A post's values in the form the pages insert them (feed markup cleaned, relative URLs
// made absolute, placeholder names inside attributes neutralised). Made once, on the check
// worker, when the post is made, so that no page build cleans a post again.
struct ShownPost {
    WideString title;
    WideString text;
    WideString shortText;
    WideString link;
    WideString linkName;
    WideString dateText;
    WideString popupTitle;  // the title as the popup shows it (no base for relative links)
};

}  // namespace nimbo
