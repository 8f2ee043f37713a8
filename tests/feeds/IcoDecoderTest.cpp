/*
 * Builds icon files in memory with MakeIco, MakeDib and MakePng, decodes them through
 * LoadIconFromIco at a wanted size of 16, and compares the size and single pixels with what was
 * drawn. The choice of entry is tested by itself through ChooseIcoEntry, since it needs no image
 * bytes. The rest work on whole files: valid ones first, then files with one thing broken, then
 * randomly damaged copies. A failed load has to return 0 and leave the IconImage empty.
 */
#include "feeds/IcoDecoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "feeds/IconFileBuilder.h"

namespace nimbo {
namespace {

using test::IcoImage;
using test::MakeDib;
using test::MakeIco;
using test::MakePng;
using test::Solid;

// Red is in the top byte and alpha in the lowest, the order in which the builder takes colours and
// PixelAt returns them. A decoder that swapped red and blue would turn kRed into kBlue and fail.
constexpr uint32_t kRed = 0xFF0000FF;
constexpr uint32_t kGreen = 0x00FF00FF;
constexpr uint32_t kBlue = 0x0000FFFF;
constexpr uint32_t kWhite = 0xFFFFFFFF;

int Load(const std::vector<uint8_t>& bytes, IconImage& icon) {
    return LoadIconFromIco(bytes.data(), bytes.size(), 16, icon);
}

TEST(IcoDecoderTest, ChoosesExactWidthByBitCountElseNearest) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> entries;  // width, bit count
        // Index into entries, or -1 when there is nothing to choose from.
        int chosen;
        bool exact;
    };
    // Nearness is the distance to 16, but a lower depth never wins by it: {64, 32} is 48 away and
    // still stays ahead of {32, 8}, only 16 away. Widths 8 and 24 are both 8 away, and there the
    // later entry wins, whereas among exact 16s of equal depth the first one does.
    const Case cases[] = {
        {"16 beside 32", {{32, 32}, {16, 32}}, 1, true},
        {"highest depth of the 16s, first of equals", {{16, 8}, {16, 32}, {32, 32}, {16, 32}}, 1, true},
        {"only larger: the nearest", {{48, 32}, {32, 32}}, 1, false},
        {"nearest stays when a later one is farther", {{32, 32}, {48, 32}}, 0, false},
        {"a closer entry of lower depth does not replace", {{64, 32}, {32, 8}}, 0, false},
        {"equal distance and depth: the later one", {{8, 8}, {24, 8}}, 1, false},
        {"width 0 is 256", {{0, 32}, {48, 32}}, 1, false},
        {"a 16 without bit count is not exact", {{16, 0}, {32, 32}}, 0, false},
        {"no entries", {}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IcoEntryInfo> entries;
        for (auto [width, bits] : c.entries) {
            IcoEntryInfo info;
            // ChooseIcoEntry works on real widths, so the file's 0 is translated here: 256 is 240
            // away from 16 and loses to 48.
            info.width = width ? width : 256;
            info.bitCount = bits;
            entries.push_back(info);
        }
        // Starts as the opposite of the expected value, so the check fails if ChooseIcoEntry
        // leaves the flag unwritten, even for an empty list.
        bool exact = !c.exact;
        EXPECT_EQ(ChooseIcoEntry(entries, 16, &exact), c.chosen);
        EXPECT_EQ(exact, c.exact);
    }
}

TEST(IcoDecoderTest, LoadsTheChosenEntryAtItsSize) {
    IconImage icon;
    // 32 and 16: the 16 is used, at 16.
    auto both = MakeIco({IcoImage(32, 32, MakeDib(32, 32, 32, Solid(kRed))),
                         IcoImage(16, 32, MakeDib(16, 16, 32, Solid(kGreen)))});
    // A 32 scaled down to 16 would pass the size checks as well; only the green pixel proves which
    // entry was decoded.
    ASSERT_EQ(Load(both, icon), 1);
    EXPECT_EQ(icon.width, 16);
    EXPECT_EQ(icon.height, 16);
    EXPECT_EQ(icon.PixelAt(5, 5), kGreen);

    // Only 48 and 32: the 32 is used at 32 x 32, not scaled down.
    auto large = MakeIco({IcoImage(48, 32, MakeDib(48, 48, 32, Solid(kRed))),
                          IcoImage(32, 32, MakeDib(32, 32, 32, Solid(kBlue)))});
    ASSERT_EQ(Load(large, icon), 1);
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.PixelAt(31, 31), kBlue);
    // Four bytes per pixel with no padding between rows, 4096 in all.
    EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);

    // A directory that says 16 over a 32 x 32 image: drawn at 16 x 16.
    auto mislabelled = MakeIco({IcoImage(16, 32, MakeDib(32, 32, 32, Solid(kBlue)))});
    ASSERT_EQ(Load(mislabelled, icon), 1);
    EXPECT_EQ(icon.width, 16);
    EXPECT_EQ(icon.PixelAt(8, 8), kBlue);
}

// Top-left red, top-right green, bottom-left blue, the rest white.
uint32_t Quadrants(int x, int y, int side) {
    // y counts down from the top. Each corner has its own colour, so a flipped or mirrored image
    // is noticed: upside down, blue would stand where red belongs.
    bool right = x >= side / 2, bottom = y >= side / 2;
    if (!right && !bottom)
        return kRed;
    if (right && !bottom)
        return kGreen;
    if (!right && bottom)
        return kBlue;
    return kWhite;
}

TEST(IcoDecoderTest, BitmapEntriesOfEveryDepthDecodeToTheirPixels) {
    auto pixels = [](int x, int y) { return Quadrants(x, y, 16); };
    for (int bits : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE("bit count " + std::to_string(bits));
        // One bit has room for two colours only: red and white.
        auto colours = [&](int x, int y) {
            uint32_t c = pixels(x, y);
            // MakeDib ignores the mask callback at 32 bits, so the last column gets its alpha of 0
            // here: white 0xFFFFFFFF becomes 0xFFFFFF00.
            if (bits == 32 && x == 15)
                return c & 0xFFFFFF00;
            return bits == 1 && c != kRed ? kWhite : c;
        };
        // The last column is transparent: by the mask below 32 bits, by alpha at 32.
        auto bytes =
            MakeIco({IcoImage(16, bits, MakeDib(16, 16, bits, colours, [](int x, int) { return x == 15; }))});
        IconImage icon;
        ASSERT_EQ(Load(bytes, icon), 1);
        ASSERT_EQ(icon.width, 16);
        EXPECT_EQ(icon.PixelAt(0, 0), kRed);
        // Column 14 is the last visible one, so the right-hand colours are read there.
        EXPECT_EQ(icon.PixelAt(14, 15), kWhite);
        if (bits != 1) {
            EXPECT_EQ(icon.PixelAt(14, 0), kGreen);
            EXPECT_EQ(icon.PixelAt(0, 15), kBlue);
        }
        // Below 32 bits a masked pixel is stored as palette entry 0 or as zero bytes, so its
        // colour means nothing and only alpha is compared.
        EXPECT_EQ(icon.PixelAt(15, 3) & 0xFF, 0u) << "masked pixel stays transparent";
    }
}

TEST(IcoDecoderTest, SemiTransparentBitmapAndPngEntriesKeepTheirAlpha) {
    // Red stays 0xFF beside alpha 0x80. Colours multiplied by alpha would come back as 0x80000080
    // and fail.
    constexpr uint32_t kHalfRed = 0xFF000080;
    IconImage icon;
    auto dib =
        MakeIco({IcoImage(16, 32, MakeDib(16, 16, 32, [](int x, int) { return x < 8 ? kHalfRed : kBlue; }))});
    ASSERT_EQ(Load(dib, icon), 1);
    EXPECT_EQ(icon.PixelAt(0, 0), kHalfRed);
    EXPECT_EQ(icon.PixelAt(15, 0), kBlue);

    auto png = MakeIco({IcoImage(32, 32, MakeDib(32, 32, 32, Solid(kRed))),
                        IcoImage(16, 32, MakePng(16, 16, [](int x, int y) { return Quadrants(x, y, 16); }))});
    ASSERT_EQ(Load(png, icon), 1);
    ASSERT_EQ(icon.width, 16);
    EXPECT_EQ(icon.PixelAt(0, 0), kRed);
    EXPECT_EQ(icon.PixelAt(15, 0), kGreen);
    EXPECT_EQ(icon.PixelAt(0, 15), kBlue);
    EXPECT_EQ(icon.PixelAt(15, 15), kWhite);

    // A 256 x 256 PNG (width 0 in the directory) as the only entry: used at 256.
    auto big = MakeIco({IcoImage(0, 32, MakePng(256, 256, Solid(kGreen)))});
    ASSERT_EQ(Load(big, icon), 1);
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.PixelAt(255, 255), kGreen);

    // Cursor files hold the same images.
    auto cursor = MakeIco({IcoImage(16, 32, MakeDib(16, 16, 32, Solid(kBlue)))}, 2);
    ASSERT_EQ(Load(cursor, icon), 1);
    EXPECT_EQ(icon.PixelAt(3, 3), kBlue);
}

// Overwrites four bytes in place, lowest first as the file stores numbers: 0xFFFFFFF0 becomes F0
// FF FF FF. at + 3 must lie inside the vector.
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(IcoDecoderTest, MalformedFilesFailAndLeaveNoIcon) {
    const std::vector<uint8_t> good = MakeIco({IcoImage(16, 32, MakeDib(16, 16, 32, Solid(kRed)))});
    const std::vector<uint8_t> goodPng = MakeIco({IcoImage(16, 32, MakePng(16, 16, Solid(kRed)))});
    // Six header bytes and one 16-byte entry make 22. Within the entry the image size is at 8 and
    // the offset at 12; within the bitmap header the width is at 4, the doubled height at 8, the
    // bit count at 14 and the compression at 16.
    constexpr size_t kEntry = 6, kImage = 22;  // the only entry and its image block

    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
    };
    // The good bitmap file has 1150 bytes: 22, then a header of 40, colour rows of 1024 and mask
    // rows of 64. An offset of 0xFFFFFFF0 plus the block size of 1128 wraps in 32 bits to 1112,
    // which looks as if it were inside the file, so a range check must not add in 32 bits.
    const Case cases[] = {
        {"empty", [] { return std::vector<uint8_t>(); }},
        {"header cut short", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 5); }},
        {"reserved field set",
         [&] {
             auto b = good;
             b[0] = 1;
             return b;
         }},
        {"type 3",
         [&] {
             auto b = good;
             b[2] = 3;
             return b;
         }},
        {"no entries", [] { return std::vector<uint8_t>{0, 0, 1, 0, 0, 0}; }},
        {"directory beyond the data",
         [&] {
             auto b = good;
             b[4] = 200;
             return b;
         }},
        {"offset beyond the data",
         [&] {
             auto b = good;
             PutU32(b, kEntry + 12, 0xFFFFFFF0u);
             return b;
         }},
        {"size beyond the data",
         [&] {
             auto b = good;
             PutU32(b, kEntry + 8, 0xFFFFFFF0u);
             return b;
         }},
        {"zero-sized entry",
         [&] {
             auto b = good;
             PutU32(b, kEntry + 8, 0);
             return b;
         }},
        {"bitmap cut short",
         [&] {
             auto b = good;
             // The 40 bytes all come off the mask, so complete colour rows alone are not enough.
             // The entry's size is corrected to match, which leaves the bitmap itself as the only
             // thing wrong.
             b.resize(b.size() - 40);
             PutU32(b, kEntry + 8, static_cast<uint32_t>(b.size() - kImage));
             return b;
         }},
        {"absurd bitmap width",
         [&] {
             auto b = good;
             PutU32(b, kImage + 4, 100000);
             return b;
         }},
        {"absurd bitmap height",
         [&] {
             auto b = good;
             PutU32(b, kImage + 8, 0x7FFFFFFF);
             return b;
         }},
        {"negative bitmap height",
         [&] {
             auto b = good;
             PutU32(b, kImage + 8, static_cast<uint32_t>(-32));
             return b;
         }},
        {"bitmap header larger than the block",
         [&] {
             auto b = good;
             PutU32(b, kImage, 0x10000);
             return b;
         }},
        {"compressed bitmap",
         [&] {
             auto b = good;
             PutU32(b, kImage + 16, 1);
             return b;
         }},
        {"odd bit count",
         [&] {
             auto b = good;
             b[kImage + 14] = 7;
             return b;
         }},
        {"garbage image",
         [&] {
             auto b = good;
             std::fill(b.begin() + kImage, b.end(), 0xAB);
             return b;
         }},
        {"absurd png size",
         [&] {
             auto b = goodPng;
             // A PNG stores its width at byte 16, highest byte first, so 16 turns into 0x7F000010.
             b[kImage + 16] = 0x7F;
             return b;
         }},
        {"png cut short",
         [&] {
             auto b = goodPng;
             b.resize(b.size() - 20);
             PutU32(b, kEntry + 8, static_cast<uint32_t>(b.size() - kImage));
             return b;
         }},
        {"png with a broken chunk",
         [&] {
             auto b = goodPng;
             // The signature and header chunk take 33 bytes, so byte 40 belongs to the chunk after
             // them.
             b[kImage + 40] ^= 0x55;
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A filled icon is needed first: on a fresh one the emptiness checks would pass even if a
        // failed load never touched it.
        IconImage icon;
        ASSERT_EQ(Load(good, icon), 1);  // the previous icon is released first
        std::vector<uint8_t> bytes = c.make();
        EXPECT_EQ(LoadIconFromIco(bytes.data(), bytes.size(), 16, icon), 0);
        EXPECT_TRUE(icon.IsEmpty());
        EXPECT_TRUE(icon.rgba.empty());
    }
    IconImage icon;
    EXPECT_EQ(LoadIconFromIco(nullptr, 0, 16, icon), 0);
}

// Damaged copies of valid files: each load either fails cleanly or yields a whole image.
TEST(IcoDecoderTest, DamagedFilesNeverReadOutsideTheData) {
    const std::vector<std::vector<uint8_t>> originals = {
        MakeIco({IcoImage(16, 8, MakeDib(16, 16, 8, [](int x, int y) { return Quadrants(x, y, 16); })),
                 IcoImage(32, 32, MakeDib(32, 32, 32, Solid(kRed)))}),
        MakeIco({IcoImage(16, 1, MakeDib(16, 16, 1, Solid(kWhite)))}),
        MakeIco({IcoImage(16, 32, MakePng(16, 16, Solid(kBlue)))}),
    };
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (const auto& original : originals) {
        for (int round = 0; round < 1500; ++round) {
            std::vector<uint8_t> bytes = original;
            int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes; ++i)
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            // About a quarter of the copies are also cut, to anything from 0 bytes to one less
            // than the full length.
            if (random() % 4 == 0)
                bytes.resize(random() % bytes.size());
            IconImage icon;
            // Both outcomes are accepted, because a changed byte may be a harmless colour value or
            // even get its old value back.
            if (LoadIconFromIco(bytes.data(), bytes.size(), 16, icon)) {
                ASSERT_GT(icon.width, 0);
                ASSERT_EQ(icon.width, icon.height);
                ASSERT_EQ(icon.rgba.size(), static_cast<size_t>(icon.width) * icon.height * 4);
            } else {
                ASSERT_TRUE(icon.IsEmpty());
            }
        }
    }
}

}  // namespace
}  // namespace nimbo
