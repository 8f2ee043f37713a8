/*
 * Tests the colours that replace light ones on a dark page, and the style that carries them.
 * Single results are judged by lightness and channel order, not by exact values. The HTML
 * resources are then scanned for painted colours absent from the background and foreground lists,
 * and a small page is filled to see where the style lands. The scan reads the directory under
 * NIMBO_SOURCE_DIR, so the sources must be on disk when the test runs.
 */
#include "views/DarkPalette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "views/PageTemplate.h"

namespace nimbo {
namespace {

// Gives HSL lightness from 0 to 1: the mean of the largest and smallest channel over 255, hence
// the 510. For 0x333333 that is (51 + 51) / 510 = 0.2.
double Lightness(uint32_t rgb) {
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return (std::max({r, g, b}) + std::min({r, g, b})) / 510.0;
}

TEST(DarkPalette, LightTurnsDarkAndTheHueStays) {
    for (uint32_t background : TemplateBackgroundColours())
        EXPECT_LT(Lightness(DarkCounterpart(background)), 0.25) << std::hex << background;
    EXPECT_GT(Lightness(DarkCounterpart(0x333333)), 0.7);
    // Blue text stays blue, red stays red, grey stays grey.
    const uint32_t blue = DarkCounterpart(0x325B7C);
    EXPECT_GT(blue & 0xFF, (blue >> 16) & 0xFF);
    const uint32_t red = DarkCounterpart(0x9B3B3B);
    EXPECT_GT((red >> 16) & 0xFF, red & 0xFF);
    const uint32_t grey = DarkCounterpart(0x999999);
    EXPECT_EQ((grey >> 16) & 0xFF, grey & 0xFF);
}

// Every colour our templates and page fragments paint with has its dark counterpart, so a
// new colour cannot be left light on a dark page.
TEST(DarkPalette, CoversEveryColourOfTheTemplates) {
    std::set<uint32_t> covered;
    for (uint32_t colour : TemplateBackgroundColours())
        covered.insert(colour);
    for (uint32_t colour : TemplateForegroundColours())
        covered.insert(colour);
    // Up to 20 characters may stand between the separator and the colour, so "border:1px solid
    // #C0C0C0" matches, but none of them may be #, < or >, which keeps a match inside one tag.
    // Only six-digit colours are captured.
    const std::regex painted(
        R"((?:color|bgcolor|background(?:-color)?|border[-a-z]*)\s*[=:][^#<>]{0,20}#([0-9A-Fa-f]{6}))");
    const std::filesystem::path source(NIMBO_SOURCE_DIR);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(source / "src/views/resources")) {
        if (entry.path().extension() != ".html")
            continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string html = text.str();
        for (std::sregex_iterator it(html.begin(), html.end(), painted), end; it != end; ++it) {
            const uint32_t colour = static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16));
            EXPECT_TRUE(covered.count(colour)) << entry.path().filename() << ": #" << (*it)[1].str();
        }
    }
    // A directory without HTML files would otherwise pass with no colour checked.
    EXPECT_GE(files, 5);
}

TEST(DarkPalette, EveryPageCarriesItBehindTheMediaQuery) {
    PageFiller fill;
    const std::string page =
        fill.Fill(WideString(u"<html><head><title>t</title></head><body bgcolor=\"#F8F8F8\">x</body></html>"))
            .Utf8();
    const size_t policy = page.find("Content-Security-Policy");
    const size_t style = page.find("<style>@media (prefers-color-scheme: dark)");
    ASSERT_NE(policy, std::string::npos);
    ASSERT_NE(style, std::string::npos);
    EXPECT_LT(policy, style);
    EXPECT_LT(style, page.find("<title>"));
    // Images are left alone: nothing filters or inverts them.
    EXPECT_EQ(page.find("invert"), std::string::npos);
    EXPECT_EQ(page.find("img{"), std::string::npos);
}

}  // namespace
}  // namespace nimbo
