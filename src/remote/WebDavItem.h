#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/WideString.h"

namespace nimbo {

class WebDavClient;

// One remote folder or file. Made by OpenFolder, owned (and deleted) by its caller.
struct WebDavItem {
    WebDavClient* client = nullptr;
    WideString folder;             // below the base path, always ending with '/'
    WideString name;               // a file in that folder, empty for a folder item
    int64_t size = 0;              // the remote file's known size; 0 when new or unknown
    int64_t modificationTime = 0;  // 100-ns steps since 1601 (UTC); 0 when new or unknown
    // Files uploaded through this item, with the size and time each upload recorded.
    std::vector<std::unique_ptr<WebDavItem>> children;
};

}  // namespace nimbo
