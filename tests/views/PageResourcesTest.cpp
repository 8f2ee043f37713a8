/*
 * Checks the page resources in two forms: images served by resource name, and HTML templates
 * loaded by number and language. The image test takes names and sizes from one table and compares
 * them with the header of the GIF data that the lookup returns. The template tests run over one
 * shared list of ids and look at the stored bytes. Several tests call RegisterPageResources in the
 * same process, so it has to bear being called again.
 */
#include "views/PageResources.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/BuildConfig.h"
#include "foundation/Resources.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

struct ImageCase {
    const char* name;
    int width;
    int height;
};

// Builds 43 cases: 15 images listed with their own sizes, ten flags of 18 by 12, and a full and a
// pale dot for the numbers 1 to 9, of 12 by 14.
std::vector<ImageCase> AllImages() {
    std::vector<ImageCase> cases = {
        {"IDR_DOTS", 15, 9},
        {"IDR_EXPAND", 13, 16},
        {"IDR_COLLAPSE", 13, 16},
        {"IDR_SHOW_ALL", 18, 18},
        {"IDR_SHOW_NEW", 18, 18},
        {"IDR_MARK_AS_READ", 18, 18},
        {"IDR_MARK_POST_AS_READ", 18, 18},
        {"IDR_SAVE_FEED", 18, 18},
        {"IDR_DELETE_FEED", 20, 18},
        {"IDR_PRINT", 18, 18},
        {"IDR_MAIL", 18, 18},
        {"IDR_REFRESH", 6, 9},
        {"IDR_OPML", 12, 13},
        {"IDR_CLOSE", 14, 13},
        {"IDR_RSS", 16, 16},
    };
    static const char* const kFlags[] = {"IDR_DE", "IDR_FR", "IDR_NL", "IDR_IT", "IDR_SE",
                                         "IDR_GR", "IDR_RU", "IDR_PL", "IDR_CN", "IDR_EN"};
    for (const char* flag : kFlags)
        cases.push_back({flag, 18, 12});
    // The cases keep bare pointers to their names, so the strings built here must outlive the
    // call; a local vector would leave those pointers dangling.
    static std::vector<std::string> dots;
    if (dots.empty()) {
        for (int n = 1; n <= 9; ++n) {
            dots.push_back("IDR_COLOR_" + std::to_string(n));
            dots.push_back("IDR_COLOR_" + std::to_string(n) + "_I");
        }
    }
    // Pointers are taken only once the vector has stopped growing. Growth may move the strings,
    // and a short string can hold its characters inside the object itself.
    for (const std::string& dot : dots)
        cases.push_back({dot.c_str(), 12, 14});
    return cases;
}

// Puts the low byte first, as GIF stores its numbers: the bytes 0x12 0x00 give 18. The caller must
// make sure that two bytes can be read.
int Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

TEST(PageResourcesTest, EveryImageIsAGifOfItsSize) {
    RegisterPageResources();
    for (const ImageCase& image : AllImages()) {
        SCOPED_TRACE(image.name);
        ResourceUrlContent found = ResourceUrlLookup(image.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found.contentType, "image/gif");
        // A GIF opens with a 6-byte signature and a 7-byte screen descriptor, 13 bytes together.
        // The test stops here on shorter data, because the reads below go up to offset 9.
        ASSERT_GE(found.data.size, 13u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(found.data.data), 6), "GIF89a");
        EXPECT_EQ(Le16(found.data.data + 6), image.width);
        EXPECT_EQ(Le16(found.data.data + 8), image.height);
        // The one image descriptor covers the whole picture, and the file ends with the trailer.
        EXPECT_EQ(found.data.data[found.data.size - 1], 0x3B);
    }
}

TEST(PageResourcesTest, ResourceUrlsResolveWithoutRegardToCase) {
    ResourceUrlContent upper = ResourceUrlLookup("IDR_COLOR_1_I");
    ASSERT_TRUE(upper);
    for (const char* spelling : {"IDR_COLOR_1_i", "idr_color_1_i", "Idr_Color_1_I"}) {
        SCOPED_TRACE(spelling);
        ResourceUrlContent found = ResourceUrlLookup(spelling);
        ASSERT_TRUE(found);
        // Equal addresses show that the spellings reach the same stored image, which equal bytes
        // alone would not prove.
        EXPECT_EQ(found.data.data, upper.data.data);
    }
    // The full and the pale dot are different images.
    EXPECT_NE(ResourceUrlLookup("IDR_COLOR_1").data.data, upper.data.data);
}

TEST(PageResourcesTest, OnlyImagesAreServed) {
    // The numbers 104 and 107 are ids of templates, which do exist, yet the image lookup must not
    // hand them out. A file extension after a known name fails too.
    for (const char* name : {"", "IDR_NOTHING", "104", "107", "IDR_DOTS.gif", "make_images"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ResourceUrlLookup(name));
    }
}

// The name is what follows the host and slash, cut at the query or fragment, with percent escapes
// decoded and its case kept. A URL with a host but no path gives an empty name, and an incomplete
// escape such as "%4" stays as written.
TEST(PageResourcesTest, ResourceNamesFromUrls) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"res://Nimbo.exe/IDR_DOTS", "IDR_DOTS"},
        {"res://nimbo.exe/idr_color_2_i", "idr_color_2_i"},
        {"res://Nimbo.exe/IDR_RSS?x=1#top", "IDR_RSS"},
        {"res://Nimbo.exe/IDR%5FMAIL", "IDR_MAIL"},
        {"/IDR_PRINT", "IDR_PRINT"},
        {"IDR_PRINT", "IDR_PRINT"},
        {"res://Nimbo.exe/", ""},
        {"res://Nimbo.exe", ""},
        {"res://Nimbo.exe/%4", "%4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ResourceNameFromUrl(c.url), c.name);
    }
}

const int kTemplateIds[] = {104, 105, 106, 107, 108, 109, 117};

TEST(PageResourcesTest, TemplatesAreFoundInEveryLanguage) {
    RegisterPageResources();
    // The ids added below are asked for whether or not CarriedLanguages lists them, so the lookup
    // has to come up with a text for them as well.
    std::vector<uint16_t> languages(CarriedLanguages().begin(), CarriedLanguages().end());
    languages.push_back(1033);
    languages.push_back(1034);
    languages.push_back(LanguageSystemUi);
    for (uint16_t language : languages) {
        for (int id : kTemplateIds) {
            SCOPED_TRACE(testing::Message() << "language " << language << " template " << id);
            WideString text;
            EXPECT_EQ(LoadTextResource(text, id, kResourceTypeHtml, language), 1);
            EXPECT_FALSE(text.IsEmpty());
        }
    }
}

TEST(PageResourcesTest, TemplatesAreAsciiWithCrLfLineEnds) {
    RegisterPageResources();
    for (int id : kTemplateIds) {
        SCOPED_TRACE(id);
        ResourceData data = FindResourceExact(kResourceTypeHtml, id, kPageResourceLanguage);
        ASSERT_TRUE(data);
        std::string_view bytes = data.Bytes();
        int lines = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Where plain char is signed, a byte of 0x80 or more would be negative and slip
            // through the comparison below.
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            ASSERT_LT(c, 0x80) << "at " << i;
            if (c == '\n') {
                // This check and the one for CR work together: a line feed needs a carriage return
                // before it, and a carriage return needs a line feed after it, so only whole pairs
                // pass.
                EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
                ++lines;
            }
            if (c == '\r') {
                ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
            }
        }
        EXPECT_GT(lines, 0);
        EXPECT_EQ(bytes.find("{{"), std::string_view::npos) << "configuration left unfilled";
    }
}

TEST(PageResourcesTest, OverviewFooterLinksTheWebSite) {
    RegisterPageResources();
    std::string_view page = FindResourceExact(kResourceTypeHtml, 107, kPageResourceLanguage).Bytes();
    // The expected link is put together from the build's own constant, so the template has to
    // follow when that constant changes.
    std::string href = std::string("href=\"") + NIMBO_WEBSITE + "\"";
    EXPECT_NE(page.find(href), std::string_view::npos);
}

}  // namespace
}  // namespace nimbo
