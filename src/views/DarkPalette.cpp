/*
 * Derives a dark colour scheme from the fixed light colours of the page templates. DarkCounterpart
 * mirrors a colour's lightness while keeping its hue and saturation, and DarkPaletteStyle uses it
 * to write, once, a style element that overrides each table colour when the reader prefers dark.
 * The rules find those colours by the text of the attributes, so both tables have to agree with
 * what the templates write.
 */
#include "views/DarkPalette.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace nimbo {

namespace {

// The first entry of each table also colours the page itself and its text, so the order matters.
constexpr uint32_t kBackgrounds[] = {0xF8F8F8, 0xF0F0F0, 0xEBEBEB, 0xFFFFFF};
constexpr uint32_t kForegrounds[] = {0x333333, 0x546463, 0x999999, 0x588FBC,
                                     0x325B7C, 0x9B3B3B, 0xA0A0A0, 0xCCCCCC};

std::string Hex(uint32_t rgb) {
    // Room for "#", six digits and the closing zero; the mask below keeps it to six digits.
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
    return text;
}

double HueToChannel(double p, double q, double t) {
    // The callers shift the hue by a third either way, so t may lie just outside 0 to 1 and is
    // wrapped round.
    if (t < 0)
        t += 1;
    if (t > 1)
        t -= 1;
    if (t < 1.0 / 6)
        return p + (q - p) * 6 * t;
    if (t < 0.5)
        return q;
    if (t < 2.0 / 3)
        return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

}  // namespace

std::span<const uint32_t> TemplateBackgroundColours() {
    return kBackgrounds;
}

std::span<const uint32_t> TemplateForegroundColours() {
    return kForegrounds;
}

uint32_t DarkCounterpart(uint32_t rgb) {
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double high = std::max({r, g, b}), low = std::min({r, g, b});
    const double lightness = (high + low) / 2;
    double hue = 0, saturation = 0;
    if (high > low) {
        const double d = high - low;
        saturation = lightness > 0.5 ? d / (2 - high - low) : d / (high + low);
        // With red highest and green below blue the quotient is negative; adding 6 keeps the hue
        // from 0 up to 1 after the division.
        if (high == r)
            hue = (g - b) / d + (g < b ? 6 : 0);
        else if (high == g)
            hue = (b - r) / d + 2;
        else
            hue = (r - g) / d + 4;
        hue /= 6;
    }
    // Lightness lands between 0.1 and 0.9, never pure black or white: #FFFFFF becomes #1A1A1A and
    // #333333 becomes #BDBDBD. With colour, #9B3B3B becomes #C25E5E.
    const double mirrored = 0.1 + 0.8 * (1 - lightness);
    double channels[3] = {mirrored, mirrored, mirrored};
    if (saturation > 0) {
        const double q =
            mirrored < 0.5 ? mirrored * (1 + saturation) : mirrored + saturation - mirrored * saturation;
        const double p = 2 * mirrored - q;
        channels[0] = HueToChannel(p, q, hue + 1.0 / 3);
        channels[1] = HueToChannel(p, q, hue);
        channels[2] = HueToChannel(p, q, hue - 1.0 / 3);
    }
    uint32_t out = 0;
    for (double channel : channels)
        out = (out << 8) | static_cast<uint32_t>(std::lround(std::clamp(channel, 0.0, 1.0) * 255));
    return out;
}

const WideString& DarkPaletteStyle() {
    static const WideString style = [] {
        std::string css = "<style>@media (prefers-color-scheme: dark){:root{color-scheme:dark}";
        const std::string page = Hex(DarkCounterpart(kBackgrounds[0]));
        const std::string text = Hex(DarkCounterpart(kForegrounds[0]));
        css += "html,body{background-color:" + page + "!important;color:" + text + "!important}";
        css += "input{background-color:" + Hex(DarkCounterpart(0xFFFFFF)) + "!important;color:" + text +
               "!important}";
        for (uint32_t colour : kBackgrounds) {
            const std::string from = Hex(colour), to = Hex(DarkCounterpart(colour));
            // Matches the literal text in either case, but a blank after the colon would escape
            // it.
            css += "[bgcolor=\"" + from + "\" i],[style*=\"background-color:" + from +
                   "\" i]{background-color:" + to + "!important}";
            css += "[style*=\"solid " + from + "\" i]{border-color:" + to + "!important}";
        }
        for (uint32_t colour : kForegrounds) {
            const std::string from = Hex(colour), to = Hex(DarkCounterpart(colour));
            // Anchored to the start or a semicolon, as a bare "color:" would also match inside
            // "background-color:".
            css += "font[color=\"" + from + "\" i],[style^=\"color:" + from +
                   "\" i],[style*=\";color:" + from + "\" i]{color:" + to + "!important}";
            css += "[style*=\"solid " + from + "\" i]{border-color:" + to + "!important}";
        }
        // What a feed wrote in its own colours would vanish on a dark page.
        css +=
            "[id^=\"text_\"] *,[id^=\"short_\"] "
            "*{color:inherit!important;background-color:transparent!important}";
        css += "}</style>";
        WideString out;
        out.AssignUtf8(css);
        return out;
    }();
    return style;
}

}  // namespace nimbo
