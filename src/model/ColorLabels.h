#pragma once

#include <cstdint>

namespace nimbo {

// A feed's colour labels are bits 0 to 8 of Feed::colors, drawn as the IDR_COLOR_1 to
// IDR_COLOR_9 dots. Where a label has to be named in text (the overview's dots, the
// categories of an exported list) it goes by the colour of its dot.
inline constexpr int kColorLabelCount = 9;
inline constexpr const char16_t* kColorLabelNames[kColorLabelCount] = {
    u"Red", u"Orange", u"Yellow", u"Yellow-green", u"Green", u"Turquoise", u"Blue", u"Pink", u"Violet",
};

// Only the label bits of a colors word.
inline constexpr uint32_t kColorLabelMask = (1u << kColorLabelCount) - 1;

}  // namespace nimbo
