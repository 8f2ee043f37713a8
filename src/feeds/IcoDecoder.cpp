/*
 * Turns the bytes of an icon or cursor file into one square RGBA picture. LoadIconFromIco drives
 * the work: it reads the directory, picks an entry, checks that the entry's block lies inside the
 * data, then sends the block down the PNG or the bitmap path. Both paths check the block's own
 * headers before gdk-pixbuf gets it, and a bitmap is first wrapped in a small icon file built in
 * memory. The decoded picture is then brought to the chosen side and copied out row by row. The
 * functions share no mutable state.
 */
#include "feeds/IcoDecoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace nimbo {

namespace {

// An icon file starts with a 6-byte header and 16 bytes per directory entry, so entry i begins at
// 6 + 16 * i. DecodeDib builds the same layout with one entry, which puts its image at offset 22.
constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kDibHeaderSize = 40;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint16_t U16At(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32At(const uint8_t* p) {
    // Bytes are widened to unsigned before the shift: a byte of 0x80 or more shifted by 24 as a
    // plain int would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t U32BigAt(const uint8_t* p) {
    // PNG stores its numbers with the highest byte first, unlike the icon and bitmap fields.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

struct ObjectUnref {
    void operator()(void* object) const {
        if (object)
            g_object_unref(object);
    }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, ObjectUnref>;
using PixbufPtr = std::unique_ptr<GdkPixbuf, ObjectUnref>;

bool IsPng(const uint8_t* block, size_t size) {
    return size >= sizeof kPngSignature && std::memcmp(block, kPngSignature, sizeof kPngSignature) == 0;
}

// The IHDR chunk must come first, its size is checked before the decoder allocates anything,
// and the chunks must reach IEND inside the block: the decoder takes an image that lost its
// tail for a whole one.
bool PngIsSane(const uint8_t* block, size_t size) {
    // 33 bytes are the 8-byte signature plus a whole IHDR chunk: 13 bytes of data and 12 of
    // length, type and checksum. With that many present, the reads at 12, 16 and 20 stay inside
    // the block.
    if (size < 33 || std::memcmp(block + 12, "IHDR", 4) != 0)
        return false;
    uint32_t width = U32BigAt(block + 16);
    uint32_t height = U32BigAt(block + 20);
    if (width < 1 || height < 1 || width > kMaxIconSide || height > kMaxIconSide)
        return false;
    size_t at = sizeof kPngSignature;
    // A chunk is 12 bytes plus its data. As length is held to size - at - 12, at never passes size
    // and the unsigned subtraction cannot wrap; at also grows by 12 or more each turn, so the walk
    // ends.
    while (size - at >= 12) {
        uint32_t length = U32BigAt(block + at);
        if (length > size - at - 12)
            return false;
        if (std::memcmp(block + at + 4, "IEND", 4) == 0)
            return true;
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

// An icon image block is a bitmap header, the palette, the colour rows and the transparency
// mask rows (the header's height counts both). Everything must lie inside the block.
bool DibIsSane(const uint8_t* block, size_t size, int* widthOut, int* heightOut, int* bitCountOut) {
    if (size < kDibHeaderSize)
        return false;
    uint32_t headerSize = U32At(block);
    // Both sides are read as signed, so a negative value, such as the height of a bitmap stored
    // top down, fails the range test below instead of turning into a huge number.
    int32_t width = static_cast<int32_t>(U32At(block + 4));
    int32_t doubledHeight = static_cast<int32_t>(U32At(block + 8));
    uint16_t planes = U16At(block + 12);
    uint16_t bitCount = U16At(block + 14);
    uint32_t compression = U32At(block + 16);
    uint32_t coloursUsed = U32At(block + 32);
    if (headerSize < kDibHeaderSize || headerSize > size || planes != 1 || compression != 0)
        return false;
    if (width < 1 || width > kMaxIconSide || doubledHeight < 2 || doubledHeight > 2 * kMaxIconSide)
        return false;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
        return false;
    uint64_t palette = 0;
    if (bitCount <= 8) {
        // A colour count of 0 stands for the full palette: 2, 16 or 256 entries.
        uint32_t full = 1u << bitCount;
        if (coloursUsed > full)
            return false;
        palette = coloursUsed ? coloursUsed : full;
    }
    uint64_t height = static_cast<uint64_t>(doubledHeight) / 2;
    // Rows are padded to 4 bytes, and the 64-bit arithmetic cannot overflow within the ranges
    // checked above. For a 16 x 16 image at 4 bits the height field is 32, the palette takes 64
    // bytes, a colour row 8 and a mask row 4, so 40 + 64 + 12 * 16 = 296 bytes are needed. Extra
    // bytes after that are accepted.
    uint64_t colourStride = ((static_cast<uint64_t>(width) * bitCount + 31) / 32) * 4;
    uint64_t maskStride = ((static_cast<uint64_t>(width) + 31) / 32) * 4;
    uint64_t needed = headerSize + palette * 4 + (colourStride + maskStride) * height;
    if (needed > size)
        return false;
    *widthOut = width;
    *heightOut = static_cast<int>(height);
    *bitCountOut = bitCount;
    return true;
}

// Runs one gdk-pixbuf loader over the bytes; nullptr unless a whole image came out.
PixbufPtr Decode(const char* type, const uint8_t* bytes, size_t size) {
    // Naming the type keeps the loader from guessing the format from the bytes.
    LoaderPtr loader(gdk_pixbuf_loader_new_with_type(type, nullptr));
    if (!loader)
        return nullptr;
    GError* error = nullptr;
    gboolean written = gdk_pixbuf_loader_write(loader.get(), bytes, size, &error);
    // GLib expects the error pointer to be null when it is passed in again, so it is cleared
    // between the two calls.
    g_clear_error(&error);
    // Closed in every case: a loader that is not closed complains when it goes.
    gboolean closed = gdk_pixbuf_loader_close(loader.get(), &error);
    g_clear_error(&error);
    if (!written || !closed)
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return nullptr;
    // The loader owns the pixbuf it hands out. Without a reference of our own, the picture would
    // go away with the loader at the end of this function.
    return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

// The decoder draws one-bit icons in black and white whatever their palette says, so such a
// bitmap is widened to four bits per pixel first, keeping its two colours and its mask.
std::vector<uint8_t> WidenOneBitDib(const uint8_t* block, int width, int height) {
    // Relies on DibIsSane having accepted the block: the palette, the rows and the mask are read
    // here without further bounds checks.
    uint32_t headerSize = U32At(block);
    uint32_t coloursUsed = U32At(block + 32);
    size_t palette = coloursUsed ? coloursUsed : 2;
    size_t oldStride = ((static_cast<size_t>(width) + 31) / 32) * 4;
    size_t newStride = ((static_cast<size_t>(width) * 4 + 31) / 32) * 4;
    const uint8_t* rows = block + headerSize + palette * 4;
    std::vector<uint8_t> out(block, block + headerSize);
    out[14] = 4;
    out[15] = 0;
    for (int i = 0; i < 4; ++i)  // the palette stays at its size: name it, as 0 would mean 16
        out[32 + i] = static_cast<uint8_t>(palette >> (8 * i));
    out.insert(out.end(), block + headerSize, rows);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        std::vector<uint8_t> row(newStride, 0);
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            // The leftmost pixel is the highest bit of its byte, and in the new row an even pixel
            // takes the high half of a byte. Pixel 3 is bit 4 of byte 0 and lands in the low half
            // of byte 1. Its value stays 0 or 1, so it picks the same palette entry.
            uint8_t bit = (rows[y * oldStride + x / 8] >> (7 - x % 8)) & 1;
            row[x / 2] |= static_cast<uint8_t>(bit << (x % 2 ? 0 : 4));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    // The mask also has one bit per pixel, so its rows share the old stride and are copied
    // unchanged. For a width of 16 that is 4 bytes, while a widened colour row takes 8.
    const uint8_t* mask = rows + oldStride * height;
    out.insert(out.end(), mask, mask + oldStride * height);
    return out;
}

// The bitmap is handed to the decoder as an icon file with this one image, so that it reads
// the transparency mask and the alpha channel the way icons define them.
PixbufPtr DecodeDib(const uint8_t* block, size_t size, int width, int height, int bitCount) {
    // Declared outside the branch because block may point into it until the bytes have been copied
    // into file.
    std::vector<uint8_t> widened;
    if (bitCount == 1) {
        widened = WidenOneBitDib(block, width, height);
        block = widened.data();
        size = widened.size();
        bitCount = 4;
    }
    std::vector<uint8_t> file;
    file.reserve(kHeaderSize + kEntrySize + size);
    PutU16(file, 0);
    PutU16(file, 1);
    PutU16(file, 1);
    // A side has one byte in the directory, where 0 stands for 256; ReadIcoDirectory undoes the
    // same mapping.
    file.push_back(static_cast<uint8_t>(width >= 256 ? 0 : width));
    file.push_back(static_cast<uint8_t>(height >= 256 ? 0 : height));
    file.push_back(0);
    file.push_back(0);
    PutU16(file, 1);
    PutU16(file, static_cast<uint16_t>(bitCount));
    PutU32(file, static_cast<uint32_t>(size));
    PutU32(file, static_cast<uint32_t>(kHeaderSize + kEntrySize));
    file.insert(file.end(), block, block + size);
    return Decode("ico", file.data(), file.size());
}

bool CopyPixels(GdkPixbuf* source, int side, IconImage& icon) {
    PixbufPtr withAlpha(gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0));
    if (!withAlpha)
        return false;
    PixbufPtr sized;
    GdkPixbuf* pixels = withAlpha.get();
    // The size inside the image can differ from the one in the directory, so the picture is scaled
    // to the promised square. Proportions are not kept: 48 x 32 with a side of 16 becomes 16 x 16.
    if (gdk_pixbuf_get_width(pixels) != side || gdk_pixbuf_get_height(pixels) != side) {
        sized.reset(gdk_pixbuf_scale_simple(pixels, side, side, GDK_INTERP_BILINEAR));
        if (!sized)
            return false;
        pixels = sized.get();
    }
    if (gdk_pixbuf_get_n_channels(pixels) != 4 || gdk_pixbuf_get_bits_per_sample(pixels) != 8)
        return false;
    int stride = gdk_pixbuf_get_rowstride(pixels);
    const guint8* rows = gdk_pixbuf_read_pixels(pixels);
    size_t rowBytes = static_cast<size_t>(side) * 4;
    icon.rgba.resize(rowBytes * side);
    // Source rows may end in padding while IconImage has none, hence one copy per row. Taking just
    // rowBytes also matters for the last row, which need not be padded to the full stride.
    for (int y = 0; y < side; ++y)
        std::memcpy(icon.rgba.data() + rowBytes * y, rows + static_cast<size_t>(stride) * y, rowBytes);
    icon.width = side;
    icon.height = side;
    return true;
}

}  // namespace

uint32_t IconImage::PixelAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

int ReadIcoDirectory(const uint8_t* data, size_t size, int* type, std::vector<IcoEntryInfo>* entries) {
    if (!data || size < kHeaderSize)
        return 0;
    uint16_t reserved = U16At(data);
    uint16_t kind = U16At(data + 2);
    uint16_t count = U16At(data + 4);
    if (reserved != 0 || (kind != 1 && kind != 2))
        return 0;
    // Keeps the entry reads below inside the data: two entries need 6 + 32 = 38 bytes. Image
    // offsets are left to LoadIconFromIco, which checks the entry it uses. A count of 0 passes and
    // gives an empty list.
    if (kHeaderSize + kEntrySize * count > size)
        return 0;
    if (type)
        *type = kind;
    if (entries) {
        entries->clear();
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = data + kHeaderSize + kEntrySize * i;
            IcoEntryInfo entry;
            entry.width = p[0] ? p[0] : 256;
            entry.height = p[1] ? p[1] : 256;
            entry.bitCount = U16At(p + 6);
            entry.size = U32At(p + 8);
            entry.offset = U32At(p + 12);
            entries->push_back(entry);
        }
    }
    return 1;
}

int ChooseIcoEntry(const std::vector<IcoEntryInfo>& entries, int wanted, bool* exact) {
    int nearest = -1;
    int exactIndex = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        const IcoEntryInfo& entry = entries[i];
        int index = static_cast<int>(i);
        if (nearest < 0) {
            nearest = index;
        } else {
            const IcoEntryInfo& best = entries[static_cast<size_t>(nearest)];
            // Both conditions must hold to replace the candidate. For a wanted 20, a 24-wide entry
            // after a 16-wide one wins the tie when both have 32 bits, but not when it has 8.
            if (std::abs(entry.width - wanted) <= std::abs(best.width - wanted) &&
                entry.bitCount >= best.bitCount)
                nearest = index;
        }
        // The strict comparison keeps the first of equal entries, and a bit count of 0 never
        // counts as exact. For a wanted 16 and 16-wide entries of 8, 32 and 32 bits, the second is
        // chosen.
        if (entry.width == wanted && entry.bitCount > 0 &&
            (exactIndex < 0 || entry.bitCount > entries[static_cast<size_t>(exactIndex)].bitCount))
            exactIndex = index;
    }
    if (exact)
        *exact = exactIndex >= 0;
    return exactIndex >= 0 ? exactIndex : nearest;
}

int LoadIconFromIco(const uint8_t* data, size_t size, int wanted, IconImage& icon) {
    icon.Reset();
    std::vector<IcoEntryInfo> entries;
    if (!ReadIcoDirectory(data, size, nullptr, &entries))
        return 0;
    bool exact = false;
    int chosen = ChooseIcoEntry(entries, wanted, &exact);
    if (chosen < 0)
        return 0;
    const IcoEntryInfo& entry = entries[static_cast<size_t>(chosen)];
    // The offset is compared first so that size - entry.offset cannot wrap. Adding the two 32-bit
    // fields instead could overflow and let a bad entry pass.
    if (entry.size == 0 || entry.offset > size || entry.size > size - entry.offset)
        return 0;
    int side = exact ? wanted : entry.width;
    if (side < 1 || side > kMaxIconSide)
        return 0;

    // Cursor files hold the same image blocks as icons; only their hot spot differs, and a
    // picture has no use for it.
    const uint8_t* block = data + entry.offset;
    PixbufPtr pixbuf;
    int width = 0, height = 0, bitCount = 0;
    // The signature alone decides the path: a block that has it but fails PngIsSane is dropped,
    // not tried as a bitmap.
    if (IsPng(block, entry.size)) {
        if (PngIsSane(block, entry.size))
            pixbuf = Decode("png", block, entry.size);
    } else if (DibIsSane(block, entry.size, &width, &height, &bitCount)) {
        pixbuf = DecodeDib(block, entry.size, width, height, bitCount);
    }
    // A failed check or decode arrives here as a null pixbuf. The icon is emptied again so that a
    // return of 0 goes with an empty image.
    if (!pixbuf || !CopyPixels(pixbuf.get(), side, icon)) {
        icon.Reset();
        return 0;
    }
    return 1;
}

}  // namespace nimbo
