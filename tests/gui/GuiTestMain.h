#pragma once

#include <string>

namespace nimbo::test {

// The address of the session bus that the GUI test program's main() started for this run:
// a bus of its own, which nothing outside the program uses, so its tests may own names and
// serve interfaces on it.
const std::string& GuiTestBusAddress();

}  // namespace nimbo::test
