#pragma once

#include <functional>

#include "foundation/WideString.h"

namespace nimbo {

// Asked once when a proxy answers 407: fills in the credentials and returns true, or
// returns false when the user cancels. ownerWindow is the requesting window (may be none).
using ProxyCredentialsCallback =
    std::function<bool(void* ownerWindow, WideString& userName, WideString& password)>;

}  // namespace nimbo
