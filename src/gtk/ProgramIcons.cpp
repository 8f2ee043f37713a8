/*
 * Reads PNG images built into the program's resources and turns them into pixbufs, a pixbuf list
 * or a cursor. Icons are looked up by trying one path for each entry of an ascending size table,
 * so a size that was not stored is simply skipped. Nothing is cached: each call decodes again and
 * hands its result to the caller.
 */
#include "gtk/ProgramIcons.h"

#include <string>

#include "foundation/GlibPtr.h"

extern "C" GResource* nimbo_resources_get_resource(void);

namespace nimbo {

namespace {

// The sizes the icon generator writes; every icon has some of them.
constexpr int kStoredSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
// Where the index finger points in the 32-pixel cursor image.
constexpr int kHandHotspotX = 10;
constexpr int kHandHotspotY = 2;

using PixbufPtr = GObjectPtr<GdkPixbuf>;

PixbufPtr LoadStored(const std::string& path) {
    GBytesPtr bytes(g_resource_lookup_data(nimbo_resources_get_resource(), path.c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!bytes)
        return nullptr;
    auto stream = GObjectPtr<GInputStream>::Adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    // Without an error argument, an image that cannot be decoded gives nullptr, the same as a
    // missing one.
    return PixbufPtr::Adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
}

std::string StoredPath(int iconId, int size) {
    return "/nimbo/res/ICON_" + std::to_string(iconId) + "_" + std::to_string(size) + ".png";
}

}  // namespace

GdkPixbuf* LoadProgramIcon(int iconId, int size) {
    if (size <= 0)
        return nullptr;
    PixbufPtr best;
    int bestSize = 0;
    for (int stored : kStoredSizes) {
        PixbufPtr candidate = LoadStored(StoredPath(iconId, stored));
        if (!candidate)
            continue;
        // The first stored size at least as large wins; until then keep the largest seen.
        best = std::move(candidate);
        bestSize = stored;
        if (stored >= size)
            break;
    }
    // With 16, 32 and 48 stored, a request for 24 passes 16, stops at 32 and scales it down; a
    // request for 64 ends with 48 and scales it up.
    if (!best || bestSize == size)
        return best.release();
    return gdk_pixbuf_scale_simple(best.get(), size, size, GDK_INTERP_HYPER);
}

GList* LoadProgramIconList(int iconId) {
    GList* list = nullptr;
    for (int stored : kStoredSizes) {
        // Prepending while the sizes ascend leaves the largest first; release() passes the
        // reference to the list.
        if (PixbufPtr pixbuf = LoadStored(StoredPath(iconId, stored)))
            list = g_list_prepend(list, pixbuf.release());
    }
    return list;
}

GdkCursor* CreateHandCursor(GdkDisplay* display) {
    if (!display)
        return nullptr;
    PixbufPtr image = LoadStored("/nimbo/res/CURSOR_" + std::to_string(kCursorHand) + ".png");
    if (!image)
        return gdk_cursor_new_from_name(display, "pointer");
    return gdk_cursor_new_from_pixbuf(display, image.get(), kHandHotspotX, kHandHotspotY);
}

}  // namespace nimbo
