#pragma once

#include "foundation/LocalizedStrings.h"
#include "foundation/WideString.h"

namespace nimbo {

// Icon resources of the notification-area icon.
constexpr int kIconTrayRead = 111;
constexpr int kIconTrayUnread = 115;
// String 25: "There are unread Posts".
constexpr int kStringUnreadPosts = 25;

inline constexpr const char16_t* kTrayTooltipName = u"Nimbo RSS Reader";

// The icon and tooltip the notification-area icon shows.
struct TrayLook {
    int iconId = kIconTrayRead;
    WideString tooltip;
    // Unread posts of the real feeds, drawn on the icon as a badge; none at 0.
    int unreadCount = 0;
};

// With unread posts: icon 115 and "Nimbo RSS Reader - " with string 25; else icon 111 and
// the program's name alone.
inline TrayLook TrayLookFor(bool unread, LocalizedStrings& strings) {
    TrayLook look;
    look.tooltip.Assign(kTrayTooltipName);
    if (unread) {
        look.iconId = kIconTrayUnread;
        WideString text;
        strings.LoadResourceString(kStringUnreadPosts, text);
        look.tooltip.Append(u" - ");
        look.tooltip.Append(text);
    }
    return look;
}

// The notification-area icon as the check cycle sees it. The shell implements it; calls
// arrive on the main thread. The look is kept while no icon is shown and used when the
// icon appears.
class TrayState {
public:
    virtual ~TrayState() = default;
    virtual void SetTrayLook(int iconId, const WideString& tooltip) = 0;
};

}  // namespace nimbo
