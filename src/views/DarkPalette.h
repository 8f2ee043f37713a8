#pragma once

#include <cstdint>
#include <span>

#include "foundation/WideString.h"

namespace nimbo {

// The colours our templates and page fragments paint with (0xRRGGBB), backgrounds first.
std::span<const uint32_t> TemplateBackgroundColours();
std::span<const uint32_t> TemplateForegroundColours();

// The dark counterpart of one of those colours: the same hue and saturation with the
// lightness mirrored into 10 %..90 %, so light backgrounds turn dark and dark text light.
uint32_t DarkCounterpart(uint32_t rgb);

// A <style> element for every page's head: when the desktop prefers a dark look
// (prefers-color-scheme, which the web views take from the GTK theme), each colour of the
// templates is painted as its dark counterpart, and the text of posts takes the page's text
// colour. Images keep their look.
const WideString& DarkPaletteStyle();

}  // namespace nimbo
