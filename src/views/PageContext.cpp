/*
 * Decides whether a pane needs a new page by comparing host, hash and length, without keeping the
 * page's text.
 */
#include "views/PageContext.h"

#include <string_view>

namespace nimbo {

bool ShownPage::Replace(const BrowserHost* target, const WideString& page) {
    const size_t pageHash = std::hash<std::u16string_view>()(page.View());
    if (host == target && hash == pageHash && length == page.Length())
        return false;
    host = target;
    hash = pageHash;
    length = page.Length();
    return true;
}

}  // namespace nimbo
