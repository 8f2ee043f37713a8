#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// Makes the references of a feed document that is not well-formed readable before it is read
// again in recovery mode: an HTML entity XML does not know ("&nbsp;", "&eacute;") becomes the
// character reference of its character, and an "&" that starts no reference ("Q&A", an "&"
// in a query string, a name that is no entity at all) becomes "&amp;", so it stays as text.
// The five XML entities and character references are kept. Returns how many were changed.
int RepairReferences(WideString& text);

}  // namespace nimbo
