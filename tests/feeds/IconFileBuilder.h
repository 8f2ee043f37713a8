#pragma once

// Builds small icon files in memory for the decoder and favicon tests, so every fixture is
// visible in the test that uses it. Colours are 0xRRGGBBAA.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbo::test {

using ColourAt = std::function<uint32_t(int x, int y)>;
using MaskedAt = std::function<bool(int x, int y)>;

inline ColourAt Solid(uint32_t colour) {
    return [colour](int, int) { return colour; };
}

inline void AppendU16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

inline void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

// An icon image block (depths 1, 4, 8, 24, 32): bitmap header, palette (made of the colours used),
// colour rows and mask rows, both bottom-up. Masked pixels get mask bit 1 and colour 0;
// at 32 bits the alpha byte carries the transparency and the mask stays clear.
inline std::vector<uint8_t> MakeDib(int width, int height, int bits, const ColourAt& colour,
                                    const MaskedAt& masked = nullptr) {
    auto hidden = [&](int x, int y) { return bits != 32 && masked && masked(x, y); };
    std::vector<uint32_t> palette;
    if (bits <= 8) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                if (hidden(x, y))
                    continue;  // masked pixels take entry 0, whatever it is
                uint32_t c = colour(x, y) | 0xFF;
                if (std::find(palette.begin(), palette.end(), c) == palette.end())
                    palette.push_back(c);
            }
        palette.resize(size_t{1} << bits, 0);
    }
    std::vector<uint8_t> out;
    AppendU32(out, 40);
    AppendU32(out, static_cast<uint32_t>(width));
    AppendU32(out, static_cast<uint32_t>(height * 2));
    AppendU16(out, 1);
    AppendU16(out, static_cast<uint32_t>(bits));
    for (int i = 0; i < 4; ++i)
        AppendU32(out, 0);  // compression, image size, resolution
    AppendU32(out, 0);      // colours used: 0 means a full palette
    AppendU32(out, 0);
    for (uint32_t c : palette) {
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c >> 16));
        out.push_back(static_cast<uint8_t>(c >> 24));
        out.push_back(0);
    }
    size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    for (int y = height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < width; ++x) {
            uint32_t c = hidden(x, y) ? 0u : colour(x, y);
            if (bits <= 8) {
                auto index = hidden(x, y)
                                 ? 0u
                                 : static_cast<unsigned>(std::find(palette.begin(), palette.end(), c | 0xFF) -
                                                         palette.begin());
                size_t bit = static_cast<size_t>(x) * bits;
                row[bit / 8] |= static_cast<uint8_t>(index << (8 - bits - bit % 8));
            } else {
                size_t at = static_cast<size_t>(x) * (bits / 8);
                row[at] = static_cast<uint8_t>(c >> 8);  // blue, green, red, alpha
                row[at + 1] = static_cast<uint8_t>(c >> 16);
                row[at + 2] = static_cast<uint8_t>(c >> 24);
                if (bits == 32)
                    row[at + 3] = static_cast<uint8_t>(c);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    size_t maskStride = ((static_cast<size_t>(width) + 31) / 32) * 4;
    for (int y = height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(maskStride, 0);
        for (int x = 0; x < width; ++x)
            if (hidden(x, y))
                row[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// A PNG file of the given pixels.
inline std::vector<uint8_t> MakePng(int width, int height, const ColourAt& colour) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t c = colour(x, y);
            guchar* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            p[0] = static_cast<guchar>(c >> 24);
            p[1] = static_cast<guchar>(c >> 16);
            p[2] = static_cast<guchar>(c >> 8);
            p[3] = static_cast<guchar>(c);
        }
    gchar* buffer = nullptr;
    gsize length = 0;
    std::vector<uint8_t> out;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr))
        out.assign(buffer, buffer + length);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// One directory entry and its image. width 0 stands for 256, as in the file.
struct IcoImage {
    IcoImage(int w, int bits, std::vector<uint8_t> image)
        : width(w), bitCount(bits), block(std::move(image)) {}
    int width;
    int bitCount;
    std::vector<uint8_t> block;
};

// An icon (type 1) or cursor (type 2) file of the images, in order.
inline std::vector<uint8_t> MakeIco(const std::vector<IcoImage>& images, int type = 1) {
    std::vector<uint8_t> out;
    AppendU16(out, 0);
    AppendU16(out, static_cast<uint32_t>(type));
    AppendU16(out, static_cast<uint32_t>(images.size()));
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (const IcoImage& image : images) {
        out.push_back(static_cast<uint8_t>(image.width));
        out.push_back(static_cast<uint8_t>(image.width));
        out.push_back(0);
        out.push_back(0);
        AppendU16(out, 1);
        AppendU16(out, static_cast<uint32_t>(image.bitCount));
        AppendU32(out, static_cast<uint32_t>(image.block.size()));
        AppendU32(out, offset);
        offset += static_cast<uint32_t>(image.block.size());
    }
    for (const IcoImage& image : images)
        out.insert(out.end(), image.block.begin(), image.block.end());
    return out;
}

inline std::string AsString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace nimbo::test
