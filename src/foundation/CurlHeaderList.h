#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

// A list of request header lines for libcurl, freed with the object. Remembers the names it
// holds, so that defaults are added only where the caller gave none.
class CurlHeaderList {
public:
    CurlHeaderList() = default;
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;
    ~CurlHeaderList() { curl_slist_free_all(list_); }

    // Header text with lines separated by CR LF (or LF); empty lines are skipped.
    void AddLines(std::string_view text);
    // One line as it is; "Name:" alone removes a header libcurl would add by itself.
    void Add(const std::string& line);
    bool Has(std::string_view name) const;
    curl_slist* List() const { return list_; }

private:
    curl_slist* list_ = nullptr;
    std::vector<std::string> names_;
};

}  // namespace nimbo
