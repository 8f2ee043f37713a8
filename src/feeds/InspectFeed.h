#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Feed.h"
#include "foundation/WideString.h"

namespace nimbo {

// nimbo --inspect-feed LOCATION [--read-crc HEX] [--newest-crc HEX] [--favicon]
struct InspectOptions {
    WideString location;
    uint32_t readCrc = 0;
    uint32_t newestCrc = 0;
    bool favicon = false;
};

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
// the object. Returns kInspectParsed or kInspectNotParsed.
int InspectFeed(const InspectOptions& options, std::string& json);

// The whole command: prints the object (or the usage on standard error) and returns the
// exit status.
int RunInspectFeed(int argc, char** argv);

}  // namespace nimbo
