/*
 * Puts one icon with tooltip and unread badge into the desktop tray, either as a
 * StatusNotifierItem on the session bus or as a GtkStatusIcon in the XEmbed tray. The bus is asked
 * once whether a watcher runs, and a watch on its name then moves the icon between the two hosts
 * as the watcher comes and goes. host_ records the current host, and changes to image or tooltip
 * are passed on according to it. Clicks from either host are queued and reach the owner from an
 * idle callback. Callbacks carry a raw pointer to the icon, so teardown has to cancel or remove
 * them.
 */
#include "gtk/TrayIcon.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/GlibPtr.h"
#include "gtk/ProgramIcons.h"
#include "gtk/TrayMenu.h"
#include "gtk/XEmbedTray.h"

namespace nimbo {

namespace {

// Has to match the interface name in kItemXml, since ItemInterfaceInfo looks the description up by
// it.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemId = "nimbo";
constexpr const char* kItemTitle = "Nimbo RSS Reader";
// The sizes hosts pick from; they scale the nearest one themselves.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48};
// A watcher that answers with time-outs gets ten tries, one second apart.
constexpr int kRegisterAttempts = 10;
constexpr guint kRetryDelayMs = 1000;
// With ten attempts that all time out, registration gives up after about 59 seconds: ten waits of
// 5 seconds and nine pauses of one second.
constexpr int kRegisterTimeoutMs = 5000;
// Caps the synchronous bus calls, which block the calling thread. A first Add can make two of
// them, NameHasOwner and RequestName, and so wait up to 4 seconds on a bus that does not answer.
constexpr int kBusCallTimeoutMs = 2000;

// GDBus checks incoming calls and property reads against this description before they reach the
// handlers. A new property needs an entry here and a branch in Property, whose value must have the
// type declared here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parses the XML once and keeps the node for the life of the process, because the returned
// interface belongs to it. A null result sends ShowStatusNotifier to the XEmbed icon.
GDBusInterfaceInfo* ItemInterfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// The first 127 units of a tooltip, never ending in half of a surrogate pair.
WideString CutTip(const WideString& text) {
    int length = text.Length();
    if (length <= TrayIcon::kMaxTipLength)
        return text;
    length = TrayIcon::kMaxTipLength;
    char16_t last = text.Text()[length - 1];
    // A high surrogate in the last kept place has lost its partner to the cut, so it goes too:
    // with a pair at indexes 126 and 127, the result has 126 units.
    if (last >= 0xD800 && last <= 0xDBFF)
        --length;
    return WideString(text.Text(), length);
}

GVariant* EmptyPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

using CairoPtr = CPtr<cairo_t, cairo_destroy>;
using SurfacePtr = CPtr<cairo_surface_t, cairo_surface_destroy>;

// Adds a closed path of four quarter circles, starting at the top right; cairo_arc draws the
// straight sides itself by joining each arc to the end of the one before. The new sub-path keeps a
// line from being drawn from an earlier current point to the first arc.
void RoundedRect(cairo_t* cr, double x, double y, double width, double height, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

// Returns an empty text for zero and below, which AddUnreadBadge takes as no badge. 99 gives "99"
// and 100 gives "99+", so the text never exceeds three characters.
std::string UnreadBadgeText(int count) {
    if (count <= 0)
        return {};
    return count > 99 ? "99+" : std::to_string(count);
}

// Returns a new pixbuf that the caller owns, even when there is no badge to draw, and leaves the
// given icon unchanged. A null icon gives null.
GdkPixbuf* AddUnreadBadge(const GdkPixbuf* icon, int count) {
    if (!icon)
        return nullptr;
    // The GdkPixbuf getters take a non-const pointer; the source is only read here.
    auto* source = const_cast<GdkPixbuf*>(icon);
    const std::string text = UnreadBadgeText(count);
    if (text.empty())
        return gdk_pixbuf_copy(source);
    const int width = gdk_pixbuf_get_width(source);
    const int height = gdk_pixbuf_get_height(source);
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    CairoPtr cr(cairo_create(surface.get()));
    gdk_cairo_set_source_pixbuf(cr.get(), source, 0, 0);
    cairo_paint(cr.get());

    // A pill in the lower right, a little more than half the icon's height, wide enough for
    // its digits; the text shrinks where three digits would not fit the icon's width.
    const double badgeHeight = std::max(7.0, std::round(height * 0.56));
    // For a 16 pixel icon the badge is 9 high (8.96 rounded), the font starts at 7.38 and the
    // padding is 1.98 a side, which leaves about 12 pixels for the text.
    double fontSize = badgeHeight * 0.82;
    cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_text_extents_t extents;
    const double padding = badgeHeight * 0.22;
    for (;;) {
        cairo_set_font_size(cr.get(), fontSize);
        cairo_text_extents(cr.get(), text.c_str(), &extents);
        // The padding stays fixed while the font shrinks, so a very narrow icon might never
        // satisfy the width test. The lower bound ends the loop anyway: from 7.38 it stops at 3.88
        // at the latest.
        if (extents.width + 2 * padding <= width || fontSize <= 4)
            break;
        fontSize -= 0.5;
    }
    // At least as wide as it is high, so a single digit sits in a circle, and never wider than the
    // icon.
    const double badgeWidth = std::min<double>(width, std::max(badgeHeight, extents.width + 2 * padding));
    const double x = width - badgeWidth;
    const double y = height - badgeHeight;
    // The half-pixel inset puts the one-pixel rim on pixel centres, where it stays sharp and
    // inside the image.
    RoundedRect(cr.get(), x + 0.5, y + 0.5, badgeWidth - 1, badgeHeight - 1, (badgeHeight - 1) / 2);
    cairo_set_source_rgb(cr.get(), 0.85, 0.11, 0.11);
    // Keeps the path, which the stroke below uses for the rim.
    cairo_fill_preserve(cr.get());
    // A light rim keeps the badge apart from a dark icon or panel.
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 0.9);
    cairo_set_line_width(cr.get(), 1);
    cairo_stroke(cr.get());
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    // Centres the ink of the text, not its origin. The bearings are the distance from the origin
    // to the ink box; y_bearing is negative for digits, so subtracting it moves the baseline down
    // to the foot of the text.
    cairo_move_to(cr.get(), x + (badgeWidth - extents.width) / 2 - extents.x_bearing,
                  y + (badgeHeight - extents.height) / 2 - extents.y_bearing);
    cairo_show_text(cr.get(), text.c_str());
    // Pending drawing must be in the surface's memory before its pixels are read.
    cairo_surface_flush(surface.get());
    return gdk_pixbuf_get_from_surface(surface.get(), 0, 0, width, height);
}

TrayIcon::TrayIcon() = default;

TrayIcon::~TrayIcon() {
    // Goes first, while bus_ still exists: it cancels the registration call and removes the retry
    // timer. The idle sources and the name watch below hold this pointer as well and would
    // otherwise fire on a destroyed object.
    Hide();
    if (pendingSource_)
        g_source_remove(pendingSource_);
    if (hostsSource_)
        g_source_remove(hostsSource_);
    if (watch_)
        g_bus_unwatch_name(watch_);
}

// Returns 1 on success, and 0 without an owner or when an icon has already been added. The fields
// are set before Show because both hosts draw from them, and StartWatching runs before it because
// Show picks the host by watcherPresent_.
int TrayIcon::Add(TrayIconOwner* owner, int iconId, int callbackMessage, const WideString& tooltip) {
    if (owner_ || !owner)
        return 0;
    owner_ = owner;
    iconId_ = iconId;
    callbackMessage_ = callbackMessage;
    tip_ = CutTip(tooltip);
    StartWatching();
    Show();
    return 1;
}

// Returns 0 when nothing was added. The name watch keeps running, so a later Add knows the right
// host at once. Undelivered clicks are dropped; an idle callback already scheduled for them finds
// an empty list.
int TrayIcon::Remove() {
    if (!owner_)
        return 0;
    Hide();
    owner_ = nullptr;
    pending_.clear();
    return 1;
}

int TrayIcon::SetIcon(int iconId) {
    if (!owner_)
        return 0;
    iconId_ = iconId;
    Redraw();
    return 1;
}

// The count is kept even while no icon is added, and the next Show draws it. Negative counts
// become 0.
void TrayIcon::SetUnreadCount(int count) {
    count = std::max(count, 0);
    if (count == unreadCount_)
        return;
    unreadCount_ = count;
    if (owner_)
        Redraw();
}

// A StatusNotifier host is merely told that the icon changed and reads IconPixmap again, which
// builds the images anew. The status icon has no such pull, so its picture is set here.
void TrayIcon::Redraw() {
    if (host_ == Host::StatusNotifier)
        EmitItemSignal("NewIcon");
    if (statusIcon_.get()) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        UpdateStatusIconImage(gtk_status_icon_get_size(statusIcon_.get()));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

// The caller owns the result. It is null when the program icon cannot be loaded, and callers then
// skip that size or keep the picture they have.
GdkPixbuf* TrayIcon::Image(int size) const {
    auto plain = GObjectPtr<GdkPixbuf>::Adopt(LoadProgramIcon(iconId_, size));
    if (!plain || unreadCount_ <= 0)
        return plain.release();
    return AddUnreadBadge(plain.get(), unreadCount_);
}

bool TrayIcon::DesktopHasTray() {
    return (watch_ && watcherPresent_) || XEmbedTrayRuns();
}

// The listener is called once soon after this even if no host changes, so it gets the starting
// state the same way as later changes.
void TrayIcon::FollowHosts(std::function<void()> changed) {
    hostsChanged_ = std::move(changed);
    StartWatching();
    HostsChanged();
}

// Several changes before the main loop goes idle lead to one call. The listener gets no arguments
// and has to ask for the current state, for instance with DesktopHasTray.
void TrayIcon::HostsChanged() {
    if (!hostsChanged_ || hostsSource_)
        return;
    hostsSource_ = g_idle_add(
        +[](gpointer self) -> gboolean {
            auto* icon = static_cast<TrayIcon*>(self);
            // Cleared before the listener runs, so that a change made during the call can schedule
            // another one.
            icon->hostsSource_ = 0;
            // A copy: the listener may replace itself.
            std::function<void()> changed = icon->hostsChanged_;
            if (changed)
                changed();
            return G_SOURCE_REMOVE;
        },
        this);
}

int TrayIcon::SetTip(const WideString& tooltip) {
    if (!owner_)
        return 0;
    tip_ = CutTip(tooltip);
    if (host_ == Host::StatusNotifier)
        EmitItemSignal("NewToolTip");
    if (statusIcon_.get()) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_tooltip_text(statusIcon_.get(), tip_.Utf8().c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return 1;
}

// --- Choosing the host ---

void TrayIcon::StartWatching() {
    if (triedBus_)
        return;
    // Set before connecting: a session without a bus is tried once, and the icon then stays with
    // the XEmbed tray.
    triedBus_ = true;
    bus_ = GObjectPtr<GDBusConnection>::Adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_.get())
        return;
    // Asked directly so that the first Add already goes to the right host; the watch then
    // follows the watcher coming and going.
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
        nullptr, nullptr));
    if (reply) {
        gboolean hasOwner = FALSE;
        g_variant_get(reply.get(), "(b)", &hasOwner);
        watcherPresent_ = hasOwner;
    }
    watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &TrayIcon::OnWatcherAppeared, &TrayIcon::OnWatcherVanished, this,
                                            nullptr);
}

void TrayIcon::Show() {
    if (watcherPresent_)
        ShowStatusNotifier();
    else
        ShowStatusIcon();
}

void TrayIcon::Hide() {
    HideStatusNotifier();
    HideStatusIcon();
    host_ = Host::None;
}

// The watch also reports a watcher that was there from the start, so wasPresent keeps the listener
// from hearing of it twice. An icon that fell back to XEmbed moves over to the watcher here.
void TrayIcon::OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* icon = static_cast<TrayIcon*>(self);
    bool wasPresent = icon->watcherPresent_;
    icon->watcherPresent_ = true;
    if (!wasPresent)
        icon->HostsChanged();
    if (!icon->owner_)
        return;
    if (icon->host_ != Host::StatusNotifier)
        icon->ShowStatusNotifier();
    else if (!wasPresent)
        icon->Register(1);
}

void TrayIcon::OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* icon = static_cast<TrayIcon*>(self);
    // Only schedules the listener, which therefore runs after watcherPresent_ has been cleared
    // below.
    if (icon->watcherPresent_)
        icon->HostsChanged();
    icon->watcherPresent_ = false;
    if (icon->owner_ && icon->host_ == Host::StatusNotifier) {
        icon->HideStatusNotifier();
        icon->ShowStatusIcon();
    }
}

// --- StatusNotifierItem ---

void TrayIcon::ShowStatusNotifier() {
    HideStatusIcon();
    if (!bus_ || !ItemInterfaceInfo()) {
        ShowStatusIcon();
        return;
    }
    if (!registration_) {
        static const GDBusInterfaceVTable vtable = {
            &TrayIcon::OnMethodCall, &TrayIcon::OnGetProperty, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_.get(), kItemPath, ItemInterfaceInfo(), &vtable,
                                                          this, nullptr, nullptr);
        if (!registration_) {
            ShowStatusIcon();
            return;
        }
    }
    if (itemName_.empty()) {
        // The serial gives each new showing its own name, since HideStatusNotifier clears
        // itemName_: process 4321 asks for org.kde.StatusNotifierItem-4321-1, then for the same
        // name ending in -2.
        static int serial = 0;
        std::string name =
            "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr));
        // Stays 0 when the call fails; 1 is the bus's answer for having become the owner of the
        // name.
        guint32 result = 0;
        if (reply)
            g_variant_get(reply.get(), "(u)", &result);
        // Without the conventional name the unique name serves: watchers accept either.
        itemName_ = result == 1 ? name : std::string(g_dbus_connection_get_unique_name(bus_.get()));
    }
    if (menu_)
        menu_->Export();
    host_ = Host::StatusNotifier;
    Register(1);
}

// Every part checks its own state, so this also clears up a showing that got only halfway, and
// does nothing when no item is up.
void TrayIcon::HideStatusNotifier() {
    if (registering_.get()) {
        g_cancellable_cancel(registering_.get());
        registering_.reset();
    }
    if (retrySource_) {
        g_source_remove(retrySource_);
        retrySource_ = 0;
    }
    if (registration_) {
        g_dbus_connection_unregister_object(bus_.get(), registration_);
        registration_ = 0;
    }
    // Only a requested name can be released; the unique name belongs to the connection. The
    // release is sent without waiting for its reply.
    if (!itemName_.empty()) {
        if (bus_ && itemName_ != g_dbus_connection_get_unique_name(bus_.get()))
            g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName",
                                   g_variant_new("(s)", itemName_.c_str()), G_VARIANT_TYPE("(u)"),
                                   G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr, nullptr);
        itemName_.clear();
    }
    // The test leaves host_ alone when the status icon is the current host.
    if (host_ == Host::StatusNotifier)
        host_ = Host::None;
}

// Attempts count from 1. A call still running is cancelled first, so at most one registration can
// act on the icon; the cancelled one just frees its own Call.
void TrayIcon::Register(int attempt) {
    if (registering_.get())
        g_cancellable_cancel(registering_.get());
    registering_ = GObjectPtr<GCancellable>::Adopt(g_cancellable_new());
    // Lives on the heap because the reply arrives after Register has returned; the callback
    // deletes it on every path.
    struct Call {
        TrayIcon* icon;
        int attempt;
    };
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", itemName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs,
        registering_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GErrorPtr error;
            GVariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, OutPtr(error)));
            // A cancelled call belongs to an icon that moved on or is gone: touch nothing.
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                delete call;
                return;
            }
            TrayIcon* icon = call->icon;
            int attempted = call->attempt;
            delete call;
            // The call is over, so HideStatusNotifier and the next Register have nothing left to
            // cancel.
            icon->registering_.reset();
            if (!error)
                return;
            bool timedOut = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            error.reset();
            if (timedOut && attempted < kRegisterAttempts) {
                struct Retry {
                    TrayIcon* icon;
                    int attempt;
                };
                // The Retry is freed by the destroy function, whether the timer fires or
                // HideStatusNotifier removes it first.
                icon->retrySource_ = g_timeout_add_full(
                    G_PRIORITY_DEFAULT, kRetryDelayMs,
                    +[](gpointer retryData) -> gboolean {
                        auto* retry = static_cast<Retry*>(retryData);
                        // Cleared because this source ends with the callback; a stale id would
                        // make HideStatusNotifier remove a source that no longer exists.
                        retry->icon->retrySource_ = 0;
                        retry->icon->Register(retry->attempt);
                        return G_SOURCE_REMOVE;
                    },
                    new Retry{icon, attempted + 1},
                    +[](gpointer retryData) { delete static_cast<Retry*>(retryData); });
                return;
            }
            if (timedOut)
                return;  // stays unregistered until the watcher comes back
            // The watcher refused the item: show it in the XEmbed tray instead.
            icon->HideStatusNotifier();
            icon->ShowStatusIcon();
        },
        new Call{this, attempt});
}

// Sends the signal without arguments, so it suits those declared with none, not NewStatus. Nothing
// is sent unless the item object is exported.
void TrayIcon::EmitItemSignal(const char* name) {
    if (bus_ && registration_)
        g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

// Builds one entry of width, height and pixel bytes for each size that loads; a 24 x 24 image
// takes 2304 bytes. If none loads, the array is empty but still has the right type.
GVariant* TrayIcon::Pixmaps() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (int size : kPixmapSizes) {
        auto owned = GObjectPtr<GdkPixbuf>::Adopt(Image(size));
        if (!owned)
            continue;
        GdkPixbuf* pixbuf = owned.get();
        int width = gdk_pixbuf_get_width(pixbuf);
        int height = gdk_pixbuf_get_height(pixbuf);
        int channels = gdk_pixbuf_get_n_channels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        // ARGB32 in network byte order: A, R, G, B for each pixel.
        std::vector<guint8> argb(static_cast<size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Rows in a pixbuf may end in padding, so the source advances by its stride while
                // the output is packed without gaps.
                const guint8* p = pixels + y * stride + x * channels;
                guint8* out = argb.data() + (static_cast<size_t>(y) * width + x) * 4;
                out[0] = alpha ? p[3] : 255;
                out[1] = p[0];
                out[2] = p[1];
                out[3] = p[2];
            }
        }
        g_variant_builder_add(&builder, "(ii@ay)", width, height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

// Returns a new value for GDBus to take over, or null for an unknown name, which OnGetProperty
// turns into an error.
GVariant* TrayIcon::Property(const char* name) {
    if (!strcmp(name, "Category"))
        return g_variant_new_string("ApplicationStatus");
    if (!strcmp(name, "Id"))
        return g_variant_new_string(kItemId);
    if (!strcmp(name, "Title"))
        return g_variant_new_string(kItemTitle);
    if (!strcmp(name, "Status"))
        return g_variant_new_string("Active");
    if (!strcmp(name, "WindowId"))
        return g_variant_new_int32(0);
    if (!strcmp(name, "IconPixmap"))
        return Pixmaps();
    if (!strcmp(name, "OverlayIconPixmap") || !strcmp(name, "AttentionIconPixmap"))
        return EmptyPixmaps();
    if (!strcmp(name, "IconName") || !strcmp(name, "OverlayIconName") || !strcmp(name, "AttentionIconName") ||
        !strcmp(name, "AttentionMovieName"))
        return g_variant_new_string("");
    if (!strcmp(name, "ToolTip"))
        return g_variant_new("(s@a(iiay)ss)", "", EmptyPixmaps(), tip_.Utf8().c_str(), "");
    if (!strcmp(name, "ItemIsMenu"))
        return g_variant_new_boolean(FALSE);
    // The type is an object path, which may not be empty, so "/" is given when there is no menu.
    if (!strcmp(name, "Menu"))
        return g_variant_new_object_path(menu_ ? TrayMenu::kObjectPath : "/");
    return nullptr;
}

GVariant* TrayIcon::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* property, GError** error, gpointer self) {
    GVariant* value = static_cast<TrayIcon*>(self)->Property(property);
    // GDBus requires the error to be set whenever a getter returns null.
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", property);
    return value;
}

void TrayIcon::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* icon = static_cast<TrayIcon*>(self);
    // The host's requests are clicks and nothing more; Scroll means nothing here.
    if (!strcmp(method, "Activate"))
        icon->Deliver(kMouseLeftDown);
    else if (!strcmp(method, "ContextMenu"))
        icon->Deliver(kMouseRightDown);
    else if (!strcmp(method, "SecondaryActivate"))
        icon->Deliver(kMouseMiddleDown);
    // Every method is answered, Scroll included, so that the host does not wait for a time-out.
    // The clicks are only queued by now, so the owner's work cannot delay the reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// --- XEmbed status icon ---

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void TrayIcon::ShowStatusIcon() {
    // Set even if the icon already exists, so host_ is right after each fallback.
    host_ = Host::XEmbed;
    if (statusIcon_.get())
        return;
    statusIcon_ = GObjectPtr<GtkStatusIcon>::Adopt(gtk_status_icon_new());
    gtk_status_icon_set_name(statusIcon_.get(), kItemId);
    gtk_status_icon_set_title(statusIcon_.get(), kItemTitle);
    gtk_status_icon_set_tooltip_text(statusIcon_.get(), tip_.Utf8().c_str());
    UpdateStatusIconImage(gtk_status_icon_get_size(statusIcon_.get()));
    g_signal_connect(statusIcon_.get(), "size-changed",
                     G_CALLBACK(+[](GtkStatusIcon*, gint size, gpointer self) -> gboolean {
                         static_cast<TrayIcon*>(self)->UpdateStatusIconImage(size);
                         // Tells GTK that the picture already fits the new size and needs no
                         // scaling.
                         return TRUE;
                     }),
                     this);
    g_signal_connect(
        statusIcon_.get(), "button-press-event",
        G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
            auto* icon = static_cast<TrayIcon*>(self);
            // GDK sends the two plain presses of a double click before GDK_2BUTTON_PRESS, so the
            // owner gets left down twice and then the double click. The other buttons test for a
            // plain press, which keeps a double click from adding a third message.
            if (event->button == GDK_BUTTON_PRIMARY)
                icon->Deliver(event->type == GDK_2BUTTON_PRESS ? kMouseLeftDoubleClick : kMouseLeftDown);
            else if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS)
                icon->Deliver(kMouseRightDown);
            else if (event->button == GDK_BUTTON_MIDDLE && event->type == GDK_BUTTON_PRESS)
                icon->Deliver(kMouseMiddleDown);
            return TRUE;
        }),
        this);
    gtk_status_icon_set_visible(statusIcon_.get(), TRUE);
}

void TrayIcon::HideStatusIcon() {
    if (!statusIcon_.get())
        return;
    // The handlers hold this pointer and must be gone before the icon is hidden and released.
    g_signal_handlers_disconnect_by_data(statusIcon_.get(), this);
    gtk_status_icon_set_visible(statusIcon_.get(), FALSE);
    statusIcon_.reset();
    if (host_ == Host::XEmbed)
        host_ = Host::None;
}

void TrayIcon::UpdateStatusIconImage(int size) {
    if (!statusIcon_.get())
        return;
    // A size of zero or less falls back to 22 pixels. When no image can be made, the previous one
    // stays.
    if (auto pixbuf = GObjectPtr<GdkPixbuf>::Adopt(Image(size > 0 ? size : 22)))
        gtk_status_icon_set_from_pixbuf(statusIcon_.get(), pixbuf.get());
}

G_GNUC_END_IGNORE_DEPRECATIONS

// --- Clicks ---

void TrayIcon::Deliver(int mouseMessage) {
    if (!owner_)
        return;
    pending_.push_back(mouseMessage);
    if (!pendingSource_)
        pendingSource_ = g_idle_add(&TrayIcon::DeliverPending, this);
}

gboolean TrayIcon::DeliverPending(gpointer self) {
    auto* icon = static_cast<TrayIcon*>(self);
    icon->pendingSource_ = 0;
    std::vector<int> messages;
    // Delivery works on its own list, because OnTrayMessage may lead to new clicks or to Remove,
    // which clears pending_. With pendingSource_ already 0, a click queued meanwhile gets a new
    // idle callback.
    messages.swap(icon->pending_);
    for (int message : messages) {
        // Read again after each message, so the owner may call Remove from OnTrayMessage but must
        // not destroy the icon there.
        if (!icon->owner_)
            break;  // removed by an earlier click
        icon->owner_->OnTrayMessage(icon->callbackMessage_, message);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace nimbo
