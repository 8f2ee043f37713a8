/*
 * Splits header text into trimmed lines, appends them to libcurl's list and keeps the part before
 * a colon as the name, for lookups that ignore ASCII letter case.
 */
#include "foundation/CurlHeaderList.h"

#include "foundation/Ascii.h"

namespace nimbo {

void CurlHeaderList::AddLines(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = TrimHeaderBlanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty())
            Add(std::string(line));
    }
}

void CurlHeaderList::Add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the list alone, so the old head must
    // stay for the destructor to free.
    if (curl_slist* next = curl_slist_append(list_, line.c_str()))
        list_ = next;
    size_t colon = line.find(':');
    if (colon != std::string::npos)
        names_.emplace_back(TrimHeaderBlanks(std::string_view(line).substr(0, colon)));
}

bool CurlHeaderList::Has(std::string_view name) const {
    for (const auto& n : names_)
        if (EqualsNoCase(n, name))
            return true;
    return false;
}

}  // namespace nimbo
