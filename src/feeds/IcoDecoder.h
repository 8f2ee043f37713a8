#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbo {

// A decoded icon: width x height pixels, 4 bytes each (R, G, B, A, not premultiplied),
// rows top to bottom without padding.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    bool IsEmpty() const { return width <= 0 || height <= 0; }
    void Reset() {
        width = height = 0;
        rgba.clear();
    }
    // The pixel at (x, y) as 0xRRGGBBAA; 0 outside the image.
    uint32_t PixelAt(int x, int y) const;
};

// Largest side accepted for one image of an icon file; anything larger is not an icon.
constexpr int kMaxIconSide = 1024;

// One directory entry of an icon or cursor file.
struct IcoEntryInfo {
    int width = 0;  // 0 in the file means 256
    int height = 0;
    int bitCount = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

// The directory of an icon (type 1) or cursor (type 2) file. 0 when the header is not one
// or the directory does not fit in the bytes.
int ReadIcoDirectory(const uint8_t* data, size_t size, int* type, std::vector<IcoEntryInfo>* entries);

// The entry to use for an icon of wanted x wanted pixels: the one of that width with the
// highest bit count (the first of equal ones), else the nearest width, a later entry
// winning ties when its bit count is not lower. -1 when there is no entry. *exact tells
// which rule chose it.
int ChooseIcoEntry(const std::vector<IcoEntryInfo>& entries, int wanted, bool* exact);

// Decodes the entry chosen for wanted (16 for the pages' icons) from an icon file: an exact
// entry at wanted x wanted, else the nearest at its own width, square. BMP and PNG images
// are decoded. icon is emptied first; 1 when it holds the image, 0 for anything malformed
// (header, offsets or sizes outside the data, truncated or absurdly large images).
int LoadIconFromIco(const uint8_t* data, size_t size, int wanted, IconImage& icon);

}  // namespace nimbo
