/*
 * Lists the methods a page may call on its host, with the id and argument type of each, in one
 * table for the main page and one for the popup. A called name is turned into an id by a scan of
 * the page's table, and the id can be turned back into its entry to learn which argument the call
 * must carry. The tables are constant and hold no state, so an entry's pointer stays valid for the
 * whole run.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nimbo {

// Ids below 100; the browser's own event notifications use 100 and above.
constexpr int kCmdShowDetails = 1;
constexpr int kCmdShowAll = 2;
constexpr int kCmdShowNew = 3;
constexpr int kCmdMarkAsRead = 4;
constexpr int kCmdRefresh = 5;
constexpr int kCmdDeleteFeed = 6;
constexpr int kCmdAddFeed = 7;
constexpr int kCmdClose = 8;  // popup only
constexpr int kCmdAutoCheckChanged = 9;
constexpr int kCmdSwitchFontSize = 10;
constexpr int kCmdSwitchLanguage = 11;
constexpr int kCmdMail = 12;
constexpr int kCmdPrint = 13;
constexpr int kCmdShowNext = 14;  // popup only
constexpr int kCmdSearch = 15;
constexpr int kCmdOpen = 16;
constexpr int kCmdToggleColor = 17;
constexpr int kCmdFilterColor = 18;
constexpr int kCmdSaveFeed = 19;
constexpr int kCmdExport = 20;
// Ids need not be contiguous: 21 is skipped, and lookups compare ids instead of indexing by them.
constexpr int kCmdToggleViewMode = 22;
constexpr int kCmdFavIconFailed = 23;
constexpr int kCmdMarkPostAsRead = 24;
constexpr int kCmdMoreOptions = 25;
constexpr int kCmdNextUnreadFeed = 26;
constexpr int kCmdFocusSearch = 27;
constexpr int kCmdPostKey = 28;

// The type of a command's single argument. A call whose argument does not have this type
// is dropped by the host before InvokeCommand.
enum class BridgeArgType {
    None,     // no argument
    Text,     // a string
    Integer,  // a number with an integral value (32-bit)
    // ArgumentsMatch also refuses a null reference for this type, so a handler reached after that
    // check has an element to work on.
    Element,  // a DOM element of the page
};

// One row of a table. Name and id must each be unique within a table, since both lookups stop at
// the first match; id must not be 0, which the name lookups return for an unknown name.
struct BridgeCommand {
    const char16_t* name;  // compared exactly, case-sensitive
    int id;
    BridgeArgType argument;
};

inline constexpr BridgeCommand kMainCommands[] = {
    {u"ShowDetails", kCmdShowDetails, BridgeArgType::Text},
    {u"ShowAll", kCmdShowAll, BridgeArgType::None},
    {u"ShowNew", kCmdShowNew, BridgeArgType::None},
    {u"MarkAsRead", kCmdMarkAsRead, BridgeArgType::None},
    {u"Refresh", kCmdRefresh, BridgeArgType::None},
    {u"DeleteFeed", kCmdDeleteFeed, BridgeArgType::None},
    {u"AddFeed", kCmdAddFeed, BridgeArgType::Text},
    {u"AutoCheckChanged", kCmdAutoCheckChanged, BridgeArgType::Text},
    {u"SwitchFontSize", kCmdSwitchFontSize, BridgeArgType::Text},
    {u"SwitchLanguage", kCmdSwitchLanguage, BridgeArgType::None},
    {u"Mail", kCmdMail, BridgeArgType::Integer},
    {u"Print", kCmdPrint, BridgeArgType::Integer},
    {u"Search", kCmdSearch, BridgeArgType::Text},
    {u"Open", kCmdOpen, BridgeArgType::Text},
    {u"ToggleColor", kCmdToggleColor, BridgeArgType::Integer},
    {u"FilterColor", kCmdFilterColor, BridgeArgType::Integer},
    {u"SaveFeed", kCmdSaveFeed, BridgeArgType::None},
    {u"Export", kCmdExport, BridgeArgType::None},
    {u"ToggleViewMode", kCmdToggleViewMode, BridgeArgType::None},
    {u"FavIconFailed", kCmdFavIconFailed, BridgeArgType::Element},
    {u"MarkPostAsRead", kCmdMarkPostAsRead, BridgeArgType::Integer},
    {u"MoreOptions", kCmdMoreOptions, BridgeArgType::None},
    {u"NextUnreadFeed", kCmdNextUnreadFeed, BridgeArgType::None},
    {u"FocusSearch", kCmdFocusSearch, BridgeArgType::None},
    {u"PostKey", kCmdPostKey, BridgeArgType::Text},
};

// ShowDetails has the same id and argument type here as in the main table, so one id means the
// same command for both pages. Close and ShowNext are missing from the main table, so a main page
// calling them gets id 0.
inline constexpr BridgeCommand kPopupCommands[] = {
    {u"ShowDetails", kCmdShowDetails, BridgeArgType::Text},
    {u"Close", kCmdClose, BridgeArgType::None},
    {u"ShowNext", kCmdShowNext, BridgeArgType::Integer},
};

inline const BridgeCommand* FindBridgeCommand(std::span<const BridgeCommand> table, const char16_t* name) {
    if (!name)
        return nullptr;
    for (const BridgeCommand& command : table) {
        // The views make this compare characters; comparing the two pointers would test addresses
        // only. "mail" does not find "Mail".
        if (std::u16string_view(command.name) == std::u16string_view(name))
            return &command;
    }
    return nullptr;
}

// The way back from id to entry: 12 in the main table yields Mail, whose argument is Integer. An
// id from the other table, such as 8 in the main one, yields nullptr.
inline const BridgeCommand* FindBridgeCommand(std::span<const BridgeCommand> table, int id) {
    for (const BridgeCommand& command : table) {
        if (command.id == id)
            return &command;
    }
    return nullptr;
}

// The name lookups of the two tables, for CommandNameToId.
inline int MainCommandNameToId(const char16_t* name, void* /*context*/) {
    const BridgeCommand* command = FindBridgeCommand(kMainCommands, name);
    return command ? command->id : 0;
}
// The unnamed context parameter is there to fit CommandNameToIdFn, so this can be handed to
// CreateBrowser along with kPopupCommands. Pass the matching table and lookup together, or listed
// methods may resolve to 0.
inline int PopupCommandNameToId(const char16_t* name, void* /*context*/) {
    const BridgeCommand* command = FindBridgeCommand(kPopupCommands, name);
    return command ? command->id : 0;
}

}  // namespace nimbo
