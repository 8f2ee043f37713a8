#pragma once

#include <cstdint>

#include "foundation/WideString.h"
#include "views/PageContext.h"

namespace nimbo {

struct Feed;

// The check-interval list's options, in list order (seconds).
inline constexpr int32_t kCheckIntervals[] = {0,    15,   30,   60,    300,   600,  900,
                                              1800, 3600, 7200, 14400, 28800, 86400};
// The option of "AutoCheck" that shows checkInterval; 0 ("never") for a value not listed.
int CheckIntervalIndex(int32_t checkInterval);

// Rebuilds the overview pane and, with alsoDetails, the details pane afterwards.
void BuildOverviewPage(PageContext& context, bool alsoDetails);

// One filled row of template 104 for feed.
// problem is the plain-text reason the feed's last check went wrong, or empty: it becomes
// the row's tooltip.
WideString BuildOverviewEntry(const WideString& entryTemplate, const Feed& feed, const AppState& state,
                              const WideString& problem = WideString());

// The first word of the English name of a language id's language; "0x%X" of the id when
// the locale data has no name for it.
WideString LanguageName(uint16_t language);

}  // namespace nimbo
