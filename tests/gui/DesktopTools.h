#pragma once

// The desktop's own tools, as the GUI tests use them on their X server.

#include <string>
#include <vector>

namespace nimbo::test {

// Runs xdotool with the arguments and waits for it with the main loop running, so that the
// program under test answers what the tool does meanwhile. False when it could not start.
bool Xdotool(std::vector<std::string> arguments);

// A picture of the whole screen, kept as NIMBO_BINARY_DIR/artefacts/name among the build's
// test artefacts; says so on standard error when none could be taken.
void TakeScreenshot(const std::string& name);

}  // namespace nimbo::test
