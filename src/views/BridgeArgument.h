#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/WideString.h"
#include "views/BridgeCommand.h"

namespace nimbo {

class BrowserElement;
using ElementRef = std::shared_ptr<BrowserElement>;

// One argument of a page call, as the host took it from the script.
struct BridgeArgument {
    BridgeArgType type = BridgeArgType::None;
    WideString text;      // Text
    int32_t integer = 0;  // Integer
    ElementRef element;   // Element
};
using BridgeArguments = std::vector<BridgeArgument>;

// 1 when the arguments fit the command: none for None, exactly one of the listed type
// otherwise. Hosts call this before InvokeCommand and drop calls that do not fit.
inline int ArgumentsMatch(const BridgeCommand& command, const BridgeArguments& arguments) {
    if (command.argument == BridgeArgType::None)
        return arguments.empty() ? 1 : 0;
    if (arguments.size() != 1 || arguments[0].type != command.argument)
        return 0;
    if (command.argument == BridgeArgType::Element && !arguments[0].element)
        return 0;
    return 1;
}

}  // namespace nimbo
