#pragma once

#include <string>
#include <string_view>

#include "foundation/Resources.h"

namespace nimbo {

// The language the page templates and images are stored in; every other language finds
// them through the last step of the lookup's fallbacks.
constexpr uint16_t kPageResourceLanguage = 1031;

// Registers the compiled-in page templates and images into the resource table: type 23,
// language 1031, named after the file without its extension ("104.html" is the id 104,
// "IDR_DOTS.gif" the name IDR_DOTS). Templates get the build configuration's web site and
// blog-host prefix filled in here. Runs once; later calls only return the count of the first.
int RegisterPageResources();

// What the "res" scheme serves for a name.
struct ResourceUrlContent {
    ResourceData data;
    std::string contentType;  // "image/gif", ...

    explicit operator bool() const { return static_cast<bool>(data); }
};

// The image named in a "res://Nimbo.exe/NAME" URL, matched without regard to letter case
// (IDR_COLOR_1_i finds IDR_COLOR_1_I). Only images are served; anything else is none.
ResourceUrlContent ResourceUrlLookup(std::string_view name);

// The resource name of a "res" URL: the path after the host, percent-decoded, without a
// query or fragment. Also accepts a bare path ("/IDR_DOTS") or name. Empty when there is none.
std::string ResourceNameFromUrl(std::string_view url);

}  // namespace nimbo
