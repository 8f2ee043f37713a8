#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/WideString.h"
#include "model/Feed.h"

namespace nimbo {

// nimbo --inspect-feed LOCATION [--read-crc HEX] [--newest-crc HEX] [--favicon] [--as-shown]
struct InspectOptions {
    WideString location;
    uint32_t readCrc = 0;
    uint32_t newestCrc = 0;
    bool favicon = false;
    bool asShown = false;  // every feed value as the pages insert it
};

// Rewrites every feed-supplied value of a feed and its posts into the form the pages insert
// it in (active content removed). The pages hand theirs in, so this module needs none of
// their code; without one --as-shown is refused.
using ShownValuesFormatter = void (*)(Feed& feed);

// Exit statuses of the command.
constexpr int kInspectParsed = 0;
constexpr int kInspectNotParsed = 1;
constexpr int kInspectBadArguments = 2;

// argv[1] is "--inspect-feed". 1 when the arguments were understood.
int ParseInspectArguments(int argc, char** argv, InspectOptions& out);

// A JSON string literal (quotes included) of UTF-16 text. Controls are escaped, and so are
// unpaired surrogates, which UTF-8 cannot carry.
std::string JsonString(std::u16string_view text);

// The feed and its posts as one JSON object.
std::string FeedToJson(const Feed& feed, int32_t newCount);

// One refresh of a new feed with these marks, without a window or settings; json receives
// the object, its values rewritten by asShown when the options ask for that. Returns
// kInspectParsed or kInspectNotParsed.
int InspectFeed(const InspectOptions& options, std::string& json, ShownValuesFormatter asShown = nullptr);

// The whole command: prints the object (or the usage on standard error) and returns the
// exit status.
int RunInspectFeed(int argc, char** argv, ShownValuesFormatter asShown = nullptr);

}  // namespace nimbo
