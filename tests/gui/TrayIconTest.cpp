/*
 * Tests the tray icon, its menu and the drawn icons against live peers on a private session bus
 * and a real X display. TestWatcher plays the panel's side of the StatusNotifier protocol, Trayer
 * supplies an XEmbed tray, and RecordingOwner collects the mouse messages that the icon delivers.
 * The code under test and its D-Bus peer share one thread and one main loop, so tests wait through
 * PumpUntil and CallPumping; a plain blocking call to the item would get no answer. Many checks
 * follow one pattern: change the icon, pump until the host side has seen it, then read properties
 * or pixels back.
 */
#include "gtk/TrayIcon.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "gtk/ProgramIcons.h"
#include "gtk/TrayMenu.h"
#include "gui/DesktopTools.h"
#include "gui/GuiTestMain.h"
#include "model/MainWindowTarget.h"
#include "model/TrayState.h"
#include "support/TestUtil.h"
#include "support/Trayer.h"

namespace nimbo {

// googletest finds this printer by argument-dependent lookup, which does not look inside the
// unnamed namespace below. Moved there, failed colour checks would print raw bytes.
void PrintTo(const MenuColour& c, std::ostream* os) {
    *os << "rgb(" << c.red << "," << c.green << "," << c.blue << ")";
}

namespace {

// The session bus of this program's own that its main() started: the tests' watchers and
// hosts live on it.
const std::string& BusAddress() {
    return test::GuiTestBusAddress();
}

// The limit only ends a hang; it measures nothing.
bool PumpUntil(const std::function<bool()>& condition, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Drains the sources that are ready before sleeping, so a burst of D-Bus messages is
        // handled in one pass and not one message per 5 milliseconds.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Keeps the loop running for the whole time given. Tests use it before checking that something did
// not happen, since an absence has no condition to wait for.
void Pump(int milliseconds = 100) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; });
}

struct Rgba {
    int red, green, blue, alpha;
};
Rgba PixbufAt(GdkPixbuf* pixbuf, int x, int y) {
    // Rows of a pixbuf may be padded, so the row offset comes from the row stride and not from the
    // width times the channels.
    const guint8* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    // A pixbuf without alpha has only three bytes per pixel. Reading p[3] there would take the
    // next pixel's red, so such a pixel counts as opaque.
    return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255};
}
bool IsBadgeRed(Rgba p) {
    // The limits are loose so that blended shades still count: {171, 89, 89} with alpha 201
    // passes, while a red of exactly 170 does not.
    return p.alpha > 200 && p.red > 170 && p.green < 90 && p.blue < 90;
}
bool IsWhite(Rgba p) {
    return p.alpha > 200 && p.red > 200 && p.green > 200 && p.blue > 200;
}

// A D-Bus call made while the main loop keeps running, since the peer answering it (our own
// item or menu) is served by this very loop.
GVariant* CallPumping(GDBusConnection* connection, const std::string& destination, const char* path,
                      const char* interface, const char* method, GVariant* parameters,
                      std::string* error = nullptr) {
    // The callback writes into this local, so the function must not return before the callback has
    // run. The call's own limit of 5000 ms ends it well inside the 60 seconds that PumpUntil
    // allows.
    struct Result {
        bool done = false;
        GVariant* value = nullptr;
        std::string error;
    } result;
    g_dbus_connection_call(
        connection, destination.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        +[](GObject* source, GAsyncResult* async, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* e = nullptr;
            // Gives either a value that now belongs to the caller, or null with the error set.
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, &e);
            if (e) {
                r->error = e->message;
                g_error_free(e);
            }
            r->done = true;
        },
        &result);
    EXPECT_TRUE(PumpUntil([&] { return result.done; }));
    if (error)
        *error = result.error;
    // Null after a D-Bus error, whose text is then in the error argument if one was passed.
    // Otherwise the caller has to unref the value.
    return result.value;
}

// A StatusNotifierWatcher on a connection of its own: it records every registration and can
// refuse them or leave the first one unanswered, and it sees the signals the item sends.
class TestWatcher {
public:
    // Accept records the registration and replies, Refuse replies with a D-Bus error, and
    // SilentOnce holds back its first reply and then behaves like Accept.
    enum class Answer { Accept, Refuse, SilentOnce };

    explicit TestWatcher(Answer answer = Answer::Accept) : answer_(answer) {
        // A private connection gives the watcher its own unique name, apart from the shared
        // session connection that BusUniqueName reads. Closing it in Stop therefore looks to the
        // icon like another program leaving the bus.
        connection_ = g_dbus_connection_new_for_address_sync(
            BusAddress().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Parsed once and kept for the life of the program, because each watcher registers the
        // same interface description.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
          <interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
          </interface></node>)xml",
                                                                  nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* watcher = static_cast<TestWatcher*>(self);
                if (!strcmp(method, "RegisterStatusNotifierItem")) {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    // Counted before the answer is chosen, so Requests includes refused and
                    // unanswered calls while Registrations holds only the accepted ones.
                    ++watcher->requests_;
                    if (watcher->answer_ == Answer::Refuse) {
                        g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "no");
                        return;
                    }
                    if (watcher->answer_ == Answer::SilentOnce && !watcher->unanswered_) {
                        watcher->unanswered_ = invocation;  // a hung panel: the caller times out
                        return;
                    }
                    // Keeps the caller's unique bus name beside the service name it passed, so a
                    // test can check both.
                    watcher->registrations_.push_back({sender, service});
                }
                // Accepted registrations end here with an empty reply, and so does
                // RegisterStatusNotifierHost, which records nothing.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer) -> GVariant* {
                // Fixed answers: a host is always reported as present, and the list of registered
                // items stays empty whatever has been recorded.
                if (!strcmp(property, "ProtocolVersion"))
                    return g_variant_new_int32(0);
                if (!strcmp(property, "IsStatusNotifierHostRegistered"))
                    return g_variant_new_boolean(TRUE);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        // The handlers receive this as a bare pointer, so the connection must not outlive the
        // watcher. The destructor's Stop closes it.
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        // With a null sender and a null signal name the subscription matches each signal of the
        // item interface on the item's path, and signalCounts_ tallies them by name.
        signals_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, "org.kde.StatusNotifierItem", nullptr, TrayIcon::kItemPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                gpointer self) { ++static_cast<TestWatcher*>(self)->signalCounts_[name]; },
            this, nullptr);
        // The name is requested last, once the object and the subscription are in place. An icon
        // that reacts to the name appearing then finds a watcher that can already answer and count
        // signals.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", TrayIcon::kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }

    ~TestWatcher() { Stop(); }

    // Leaves the bus, as a panel that quits does.
    void Stop() {
        // Lets Stop run twice: a test may stop the watcher early, and the destructor calls it
        // again.
        if (!connection_)
            return;
        // Replying consumes the invocation that SilentOnce held back. It has to happen before the
        // connection closes, or the invocation would never be released.
        if (unanswered_) {
            g_dbus_method_invocation_return_value(unanswered_, nullptr);
            unanswered_ = nullptr;
        }
        g_dbus_connection_signal_unsubscribe(connection_, signals_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    struct Registration {
        std::string sender;
        std::string service;
    };
    const std::vector<Registration>& Registrations() const { return registrations_; }
    int Requests() const { return requests_; }
    // A name not seen yet reads as 0. The lookup inserts that entry, which is why the method is
    // not const.
    int SignalCount(const std::string& name) { return signalCounts_[name]; }

    GVariant* Call(const std::string& destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters, std::string* error = nullptr) {
        return CallPumping(connection_, destination, path, interface, method, parameters, error);
    }

    // A call whose answer nobody waits for.
    void Fire(const std::string& destination, const char* path, const char* interface, const char* method,
              GVariant* parameters) {
        g_dbus_connection_call(connection_, destination.c_str(), path, interface, method, parameters, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    }

    // All properties of the registered item, by name.
    std::map<std::string, GVariant*> ItemProperties(const std::string& destination) {
        std::map<std::string, GVariant*> properties;
        // Goes through CallPumping, because the item that answers GetAll runs in this same main
        // loop. A failed call yields an empty map.
        GVariant* reply = Call(destination, TrayIcon::kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
        if (!reply)
            return properties;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a{sv})", &iter);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from the reply and copied into the map, whereas each value arrives
        // with a reference of its own. Those references outlive the reply and are released by
        // FreeProperties.
        while (g_variant_iter_next(iter, "{&sv}", &key, &value))
            properties[key] = value;
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return properties;
    }

private:
    GDBusConnection* connection_ = nullptr;
    guint signals_ = 0;
    Answer answer_;
    int requests_ = 0;
    GDBusMethodInvocation* unanswered_ = nullptr;
    std::vector<Registration> registrations_;
    std::map<std::string, int> signalCounts_;
};

// Gives back the references taken by ItemProperties and empties the map, so the same variable can
// take the next set.
void FreeProperties(std::map<std::string, GVariant*>& properties) {
    for (auto& [name, value] : properties)
        g_variant_unref(value);
    properties.clear();
}

std::string StringOf(GVariant* value) {
    return value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                       : std::string("<none>");
}

std::string TooltipTitle(GVariant* tooltip) {
    if (!tooltip || !g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")))
        return "<none>";
    // The tooltip is a tuple of icon name, pixmaps, title and text, counted from 0, so child 2 is
    // the title.
    GVariant* title = g_variant_get_child_value(tooltip, 2);
    std::string text = g_variant_get_string(title, nullptr);
    g_variant_unref(title);
    return text;
}

// The number the main window gives the icon for its clicks.
constexpr int kTrayCallback = MessageNumber(WindowMessage::TrayCallback);

class RecordingOwner : public TrayIconOwner {
public:
    void OnTrayMessage(int callbackMessage, int mouseMessage) override {
        // The message is recorded before the hook runs, so a click whose hook removes the icon
        // still counts.
        messages.push_back({callbackMessage, mouseMessage});
        if (onMessage)
            onMessage(mouseMessage);
    }
    std::vector<std::pair<int, int>> messages;
    // Optional reaction to a message, given the mouse message only. Left empty, the owner just
    // records.
    std::function<void(int)> onMessage;
};

std::string BusUniqueName() {
    // This call hands out the one session connection that the process shares, and the unref below
    // drops only this function's reference to it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    return name;
}

// --- The drawn icons ---

TEST(ProgramIcons, EveryIconComesAtTheSizesAsked) {
    struct Case {
        int iconId;
        int size;
    } cases[] = {{kIconProgram, 16},  {kIconProgram, 256},   {kIconProgram, 40},
                 {kIconTrayRead, 22}, {kIconTrayUnread, 48}, {kIconTrayUnread, 20},
                 {kIconMenuShow, 16}, {kIconMenuExit, 16},   {kIconMenuExit, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.iconId) + " at " + std::to_string(c.size));
        GdkPixbuf* icon = LoadProgramIcon(c.iconId, c.size);
        ASSERT_TRUE(icon);
        EXPECT_EQ(gdk_pixbuf_get_width(icon), c.size);
        EXPECT_EQ(gdk_pixbuf_get_height(icon), c.size);
        // Code further down steps through these icons at four bytes per pixel, which holds only
        // while they carry an alpha channel.
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
        g_object_unref(icon);
    }
    // An unknown icon number and a size of zero both give null.
    EXPECT_EQ(LoadProgramIcon(999, 16), nullptr);
    EXPECT_EQ(LoadProgramIcon(kIconTrayRead, 0), nullptr);
    GList* sizes = LoadProgramIconList(kIconProgram);
    // The list owns a reference to each of its pictures, so it is freed together with them.
    EXPECT_EQ(g_list_length(sizes), 8u);
    g_list_free_full(sizes, g_object_unref);
    GdkCursor* hand = CreateHandCursor(gdk_display_get_default());
    ASSERT_TRUE(hand);
    EXPECT_EQ(gdk_cursor_get_cursor_type(hand), GDK_CURSOR_IS_PIXMAP);
    g_object_unref(hand);
}

TEST(UnreadBadge, CountsUpTo99AndDrawsAPillAtTheLowerRight) {
    // Pairs on both sides of each limit: zero and below give no text, 99 is the last number
    // written out, and from 100 on the text stays "99+".
    const std::pair<int, std::string> texts[] = {{-3, ""},   {0, ""},      {1, "1"},
                                                 {99, "99"}, {100, "99+"}, {12345, "99+"}};
    for (const auto& [count, text] : texts)
        EXPECT_EQ(UnreadBadgeText(count), text) << count;
    EXPECT_EQ(AddUnreadBadge(nullptr, 3), nullptr);

    for (int size : {16, 22, 48}) {
        SCOPED_TRACE(size);
        auto icon = GObjectPtr<GdkPixbuf>::Adopt(LoadProgramIcon(kIconTrayUnread, size));
        ASSERT_TRUE(icon);
        // No count: the icon as it is.
        auto plain = GObjectPtr<GdkPixbuf>::Adopt(AddUnreadBadge(icon.get(), 0));
        ASSERT_TRUE(plain);
        EXPECT_EQ(gdk_pixbuf_get_byte_length(plain.get()), gdk_pixbuf_get_byte_length(icon.get()));
        EXPECT_EQ(memcmp(gdk_pixbuf_read_pixels(plain.get()), gdk_pixbuf_read_pixels(icon.get()),
                         gdk_pixbuf_get_byte_length(icon.get())),
                  0);
        // Where the pill's red starts on its middle row, and whether its digits are drawn.
        auto leftEdge = [&](int count, bool& hasText) {
            auto badged = GObjectPtr<GdkPixbuf>::Adopt(AddUnreadBadge(icon.get(), count));
            EXPECT_EQ(gdk_pixbuf_get_width(badged.get()), size);
            // The upper left is the icon's own.
            Rgba corner = PixbufAt(badged.get(), 1, 1), original = PixbufAt(icon.get(), 1, 1);
            // The corner may differ by 2 in alpha, which leaves room for rounding when the badge
            // is drawn over the icon.
            EXPECT_NEAR(corner.alpha, original.alpha, 2);
            // The middle row of the pill, which stands on the bottom edge and is 56 percent of the
            // icon high but at least 7 pixels. For size 16 that is 16 * 56 / 100 = 8, so the row
            // is 16 - 4 - 1 = 11; for size 48 it is 48 - 13 - 1 = 34.
            const int row = size - std::max(7, size * 56 / 100) / 2 - 1;
            int left = size;
            hasText = false;
            // Scanning from the right, left ends as the leftmost red column. White counts as text
            // only after some red has been met and outside the last two columns, so a white part
            // of the icon to the right of the pill is not taken for a digit.
            for (int x = size - 1; x >= 0; --x) {
                Rgba p = PixbufAt(badged.get(), x, row);
                if (IsBadgeRed(p))
                    left = x;
                hasText = hasText || (IsWhite(p) && x < size - 2 && left < size);
            }
            // A digit may leave the middle row without a clear white pixel. In that case the lower
            // half of the icon is searched to the right of the pill's edge.
            for (int y = size / 2; y < size && !hasText; ++y) {
                for (int x = left + 1; x < size - 2 && !hasText; ++x)
                    hasText = IsWhite(PixbufAt(badged.get(), x, y));
            }
            return left;
        };
        bool oneText = false, manyText = false;
        const int one = leftEdge(5, oneText);
        const int many = leftEdge(100, manyText);
        // If no red was found, left is still the full size and this fails. For size 16 the red has
        // to begin at column 12 or before.
        EXPECT_LT(one, size - 3);
        EXPECT_TRUE(oneText);
        EXPECT_TRUE(manyText);
        EXPECT_LT(many, one);  // "99+" takes a wider pill, never wider than the icon
        EXPECT_GE(many, 0);
    }
}

// --- The icon's own rules, whatever the host ---

TEST(TrayIconRules, AddTwiceRemoveTwiceAndChangesOnlyWhilePresent) {
    RecordingOwner owner;
    TrayIcon icon;
    // Before Add there is nothing to change or remove, so these calls report 0, as does an Add
    // without an owner.
    EXPECT_EQ(icon.SetTip(u"early"), 0);
    EXPECT_EQ(icon.SetIcon(kIconTrayUnread), 0);
    EXPECT_EQ(icon.Remove(), 0);
    EXPECT_EQ(icon.Add(nullptr, kIconTrayRead, kTrayCallback, u"x"), 0);

    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"first"), 1);
    // A second Add is refused as a whole: the icon and the tip stay those of the first, as the
    // next two checks show.
    EXPECT_EQ(icon.Add(&owner, kIconTrayUnread, kTrayCallback, u"second"), 0);
    EXPECT_EQ(icon.IconId(), kIconTrayRead);
    EXPECT_EQ(icon.Tip(), u"first");
    // Only the presence of some host is checked, since which one is chosen depends on what runs on
    // the desktop.
    EXPECT_NE(icon.CurrentHost(), TrayIcon::Host::None);

    EXPECT_EQ(icon.SetIcon(kIconTrayUnread), 1);
    EXPECT_EQ(icon.SetTip(u"changed"), 1);
    EXPECT_EQ(icon.Remove(), 1);
    EXPECT_EQ(icon.CurrentHost(), TrayIcon::Host::None);
    EXPECT_EQ(icon.StatusIcon(), nullptr);
    EXPECT_EQ(icon.Remove(), 0);
    EXPECT_EQ(icon.SetTip(u"late"), 0);
    // Remove leaves the last tip readable, and the refused "late" did not replace it.
    EXPECT_EQ(icon.Tip(), u"changed");
}

TEST(TrayIconRules, TooltipsAreCutTo127Units) {
    // The emoji takes two UTF-16 units, making 126 + 2 = 128. A cut at 127 would keep half of the
    // pair, so the whole pair is dropped and 126 units remain.
    std::u16string pairAtEnd(126, u'a');
    pairAtEnd += u"\U0001F600";  // a surrogate pair across the limit
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string expected;
    } cases[] = {
        {"200 characters", std::u16string(200, u'x'), std::u16string(127, u'x')},
        {"exactly 127", std::u16string(127, u'y'), std::u16string(127, u'y')},
        {"short", u"Nimbo RSS Reader", u"Nimbo RSS Reader"},
        {"pair not split", pairAtEnd, std::u16string(126, u'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOwner owner;
        TrayIcon icon;
        ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, c.text.c_str()), 1);
        EXPECT_EQ(icon.Tip().View(), c.expected);
        // Add and SetTip both take the raw text, so the limit is checked on each way in. Setting
        // the same text again still reports 1.
        EXPECT_EQ(icon.SetTip(c.text.c_str()), 1);
        EXPECT_EQ(icon.Tip().View(), c.expected);
    }
}

// --- StatusNotifierItem against a watcher on the private bus ---

TEST(TrayIconStatusNotifier, RegistersAndServesWhatAHostReads) {
    TestWatcher watcher;
    RecordingOwner owner;
    TrayIcon icon;
    std::u16string longTip(200, u'z');
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, longTip.c_str()), 1);
    // True at once after Add, before the loop has run and thus before the watcher can have
    // recorded the registration.
    EXPECT_EQ(icon.CurrentHost(), TrayIcon::Host::StatusNotifier);
    EXPECT_EQ(icon.StatusIcon(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return watcher.Registrations().size() == 1; }));
    EXPECT_EQ(watcher.Registrations()[0].sender, BusUniqueName());
    EXPECT_EQ(watcher.Registrations()[0].service, icon.ItemName());

    auto properties = watcher.ItemProperties(icon.ItemName());
    EXPECT_EQ(StringOf(properties["Category"]), "ApplicationStatus");
    EXPECT_EQ(StringOf(properties["Id"]), "nimbo");
    EXPECT_EQ(StringOf(properties["Title"]), "Nimbo RSS Reader");
    EXPECT_EQ(StringOf(properties["Status"]), "Active");
    ASSERT_TRUE(properties["ItemIsMenu"]);
    EXPECT_FALSE(g_variant_get_boolean(properties["ItemIsMenu"]));
    ASSERT_TRUE(properties["Menu"]);
    EXPECT_TRUE(g_variant_is_of_type(properties["Menu"], G_VARIANT_TYPE_OBJECT_PATH));
    EXPECT_EQ(TooltipTitle(properties["ToolTip"]), std::string(127, 'z'));

    // IconPixmap: every size, ARGB32 with the bytes in network order.
    GVariant* pixmaps = properties["IconPixmap"];
    ASSERT_TRUE(pixmaps && g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
    std::vector<int> sizes;
    for (size_t i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
        sizes.push_back(width);
        EXPECT_EQ(width, height);
        gsize length = 0;
        auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
        // The D-Bus picture has no row padding, so 16 by 16 pixels are exactly 1024 bytes.
        // Stopping here on a mismatch keeps the loops below inside the data.
        ASSERT_EQ(length, static_cast<gsize>(width) * height * 4);
        GdkPixbuf* expected = LoadProgramIcon(kIconTrayRead, width);
        ASSERT_TRUE(expected);
        const guint8* rgba = gdk_pixbuf_read_pixels(expected);
        int stride = gdk_pixbuf_get_rowstride(expected);
        int opaque = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The expected pixels lie in the pixbuf as red, green, blue, alpha with a row
                // stride, while the received ones are packed as alpha, red, green, blue. Hence the
                // two different offsets.
                const guint8* want = rgba + y * stride + x * 4;
                const guint8* got = data + (y * width + x) * 4;
                ASSERT_EQ(got[0], want[3]) << "alpha at " << x << "," << y;
                // Colours are compared only where the pixel is fully opaque; elsewhere the alpha
                // check has to do.
                if (want[3] == 255) {
                    ++opaque;
                    ASSERT_EQ(got[1], want[0]);
                    ASSERT_EQ(got[2], want[1]);
                    ASSERT_EQ(got[3], want[2]);
                }
            }
        }
        // Guards against a picture that is almost empty, which would pass the loop with hardly a
        // colour compared. At 16 pixels, more than 64 of the 256 must be opaque.
        EXPECT_GT(opaque, width * height / 4);
        g_object_unref(expected);
        g_variant_unref(bytes);
    }
    // The order matters as well as the sizes: later checks take child 0 as the 16-pixel picture
    // and child 4 as the 48-pixel one.
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48}));
    FreeProperties(properties);

    // Changes reach the host as signals and new property values.
    ASSERT_EQ(icon.SetIcon(kIconTrayUnread), 1);
    ASSERT_EQ(icon.SetTip(u"Nimbo RSS Reader - There are unread Posts"), 1);
    // The signals travel over the bus and are counted only while the loop runs. Each change must
    // send exactly one.
    ASSERT_TRUE(PumpUntil(
        [&] { return watcher.SignalCount("NewIcon") == 1 && watcher.SignalCount("NewToolTip") == 1; }));
    properties = watcher.ItemProperties(icon.ItemName());
    EXPECT_EQ(TooltipTitle(properties["ToolTip"]), "Nimbo RSS Reader - There are unread Posts");
    GVariant* unread = properties["IconPixmap"];
    ASSERT_TRUE(unread);
    EXPECT_FALSE(g_variant_equal(unread, pixmaps));
    // Takes a reference of its own, because the map gives up its reference on the next line and
    // the picture is needed again for the comparison with the badge.
    GVariantPtr withoutCount(g_variant_ref(unread));
    FreeProperties(properties);

    // The unread count is a new icon too, with the badge drawn at each size.
    EXPECT_TRUE(icon.DesktopHasTray());
    icon.SetUnreadCount(7);
    // The second NewIcon signal; the first came from SetIcon above.
    ASSERT_TRUE(PumpUntil([&] { return watcher.SignalCount("NewIcon") == 2; }));
    properties = watcher.ItemProperties(icon.ItemName());
    ASSERT_TRUE(properties["IconPixmap"]);
    EXPECT_FALSE(g_variant_equal(properties["IconPixmap"], withoutCount.get()));
    {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(properties["IconPixmap"], 4, "(ii@ay)", &width, &height, &bytes);
        gsize length = 0;
        auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
        ASSERT_EQ(width, 48);
        // For 48 pixels this is row 34, the middle of the pill, and column 44, near its right end.
        // The byte offset is (34 * 48 + 44) * 4 = 6704.
        const guint8* p = argb + ((height - 14) * width + width - 4) * 4;  // inside the pill
        // Puts the bytes from alpha, red, green, blue into the order that Rgba expects.
        EXPECT_TRUE(IsBadgeRed({p[1], p[2], p[3], p[0]}))
            << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " " << int(p[3]);
        g_variant_unref(bytes);
    }
    FreeProperties(properties);
    icon.SetUnreadCount(7);  // unchanged: no new icon
    Pump(100);
    EXPECT_EQ(watcher.SignalCount("NewIcon"), 2);

    // Removed: the item leaves the bus.
    ASSERT_EQ(icon.Remove(), 1);
    std::string error;
    // Addressed to the connection's unique name, which lives on after the item. The call thus
    // reaches the program and must fail because no object is left at the path.
    GVariant* gone = watcher.Call(BusUniqueName(), TrayIcon::kItemPath, "org.freedesktop.DBus.Properties",
                                  "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), &error);
    EXPECT_EQ(gone, nullptr);
    if (gone)
        g_variant_unref(gone);
}

TEST(TrayIconStatusNotifier, HostRequestsBecomeMouseMessagesOnlyWhilePresent) {
    TestWatcher watcher;
    RecordingOwner owner;
    TrayIcon icon;
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"tip"), 1);
    ASSERT_TRUE(PumpUntil([&] { return !watcher.Registrations().empty(); }));
    std::string name = icon.ItemName();
    // The arguments are built by a function because g_variant_new returns a floating reference
    // that the call consumes, so they are best made right before use.
    struct Request {
        const char* method;
        GVariant* (*parameters)();
        int expected;  // 0: nothing delivered
    } requests[] = {
        {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, kMouseLeftDown},
        {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }, kMouseRightDown},
        {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, kMouseMiddleDown},
        {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, 0},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.method);
        // Starts each request from an empty record, so the count of 1 below refers to this request
        // alone.
        owner.messages.clear();
        GVariant* reply = watcher.Call(name, TrayIcon::kItemPath, "org.kde.StatusNotifierItem",
                                       request.method, request.parameters());
        ASSERT_TRUE(reply);
        g_variant_unref(reply);
        if (request.expected) {
            // The reply to the host does not prove that the owner has been told yet, so the
            // message is waited for separately.
            ASSERT_TRUE(PumpUntil([&] { return !owner.messages.empty(); }));
        }
        // Extra time for a second message to show up, or, for Scroll, for the first one that must
        // not come.
        Pump(50);
        if (request.expected) {
            ASSERT_EQ(owner.messages.size(), 1u);
            EXPECT_EQ(owner.messages[0], std::make_pair(kTrayCallback, request.expected));
        } else {
            EXPECT_TRUE(owner.messages.empty());
        }
    }

    // Wrong argument types and unknown methods are refused without a click.
    owner.messages.clear();
    std::string error;
    GVariant* bad = watcher.Call(name, TrayIcon::kItemPath, "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(s)", "x"), &error);
    EXPECT_EQ(bad, nullptr);
    GVariant* unknown = watcher.Call(name, TrayIcon::kItemPath, "org.kde.StatusNotifierItem", "Quit",
                                     g_variant_new("()"), &error);
    EXPECT_EQ(unknown, nullptr);
    // The item's properties are read-only to a host, so writing Status has to fail like the two
    // calls before it.
    GVariant* set = watcher.Call(name, TrayIcon::kItemPath, "org.freedesktop.DBus.Properties", "Set",
                                 g_variant_new("(ssv)", "org.kde.StatusNotifierItem", "Status",
                                               g_variant_new_string("NeedsAttention")),
                                 &error);
    EXPECT_EQ(set, nullptr);
    Pump(50);
    EXPECT_TRUE(owner.messages.empty());

    // The owner removes the icon from its click, as restoring the window does; a second click
    // queued behind it is dropped.
    owner.onMessage = [&](int) { icon.Remove(); };
    // Neither call is waited for, so both requests are on their way before the first one is
    // handled and removes the icon. The second then finds no icon to click for.
    for (int i = 0; i < 2; ++i)
        watcher.Fire(name, TrayIcon::kItemPath, "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return !icon.IsPresent(); }));
    // Leaves time for the second Activate to arrive, so that the count of 1 means it was dropped
    // and not merely late.
    Pump(100);
    EXPECT_EQ(owner.messages.size(), 1u);
}

TEST(TrayIconStatusNotifier, WatcherRestartBringsTheIconBackWithItsLastLook) {
    RecordingOwner owner;
    TrayIcon icon;
    auto watcher = std::make_unique<TestWatcher>();
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"before"), 1);
    ASSERT_TRUE(PumpUntil([&] { return watcher->Registrations().size() == 1; }));

    // The panel quits: the icon moves to the XEmbed tray and keeps taking changes.
    watcher->Stop();
    // The icon learns of the lost watcher through the bus, so the change of host shows only after
    // the loop has run.
    ASSERT_TRUE(PumpUntil([&] { return icon.CurrentHost() == TrayIcon::Host::XEmbed; }));
    // This test starts no XEmbed tray. Having a status icon therefore means only that the icon has
    // switched over, not that it is embedded anywhere.
    EXPECT_NE(icon.StatusIcon(), nullptr);
    EXPECT_EQ(icon.SetTip(u"while away"), 1);
    EXPECT_EQ(icon.SetIcon(kIconTrayUnread), 1);

    // A new panel starts: the item registers again with what it showed last.
    watcher = std::make_unique<TestWatcher>();
    // The new watcher starts with an empty record, so one registration here is the item coming
    // back. The old watcher had already left the bus, which made its name free to take.
    ASSERT_TRUE(PumpUntil([&] { return watcher->Registrations().size() == 1; }));
    EXPECT_EQ(icon.CurrentHost(), TrayIcon::Host::StatusNotifier);
    EXPECT_EQ(icon.StatusIcon(), nullptr);
    // Uses the service name from the new registration, so the properties are read the way a new
    // panel would find them.
    auto properties = watcher->ItemProperties(watcher->Registrations()[0].service);
    EXPECT_EQ(TooltipTitle(properties["ToolTip"]), "while away");
    {
        // The unread icon's 16-pixel image opens the list.
        GdkPixbuf* unread = LoadProgramIcon(kIconTrayUnread, 16);
        ASSERT_TRUE(unread);
        GVariant* first =
            properties["IconPixmap"] ? g_variant_get_child_value(properties["IconPixmap"], 0) : nullptr;
        ASSERT_TRUE(first);
        GVariant* bytes = g_variant_get_child_value(first, 2);
        gsize length = 0;
        auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
        const guint8* rgba = gdk_pixbuf_read_pixels(unread);
        int stride = gdk_pixbuf_get_rowstride(unread);
        int differences = 0;
        // Compares the alpha of all 256 pixels: byte 0 in the received order, byte 3 in the
        // pixbuf's.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                differences += data[(y * 16 + x) * 4] != rgba[y * stride + x * 4 + 3];
        EXPECT_EQ(differences, 0);
        g_variant_unref(bytes);
        g_variant_unref(first);
        g_object_unref(unread);
    }
    FreeProperties(properties);
    EXPECT_EQ(icon.Remove(), 1);
}

TEST(TrayIconStatusNotifier, RefusedRegistrationFallsBackToTheXEmbedTray) {
    TestWatcher watcher(TestWatcher::Answer::Refuse);
    RecordingOwner owner;
    TrayIcon icon;
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"tip"), 1);
    ASSERT_TRUE(PumpUntil([&] { return icon.CurrentHost() == TrayIcon::Host::XEmbed; }));
    // One request only: a refusal is taken as final here, unlike the timeout in the next test.
    EXPECT_EQ(watcher.Requests(), 1);
    EXPECT_NE(icon.StatusIcon(), nullptr);
    // After the fallback the icon no longer has a StatusNotifier name.
    EXPECT_TRUE(icon.ItemName().empty());
}

TEST(TrayIconStatusNotifier, RegistrationThatTimesOutIsTriedAgain) {
    TestWatcher watcher(TestWatcher::Answer::SilentOnce);
    RecordingOwner owner;
    TrayIcon icon;
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"tip"), 1);
    ASSERT_TRUE(PumpUntil([&] { return watcher.Registrations().size() == 1; }));
    // The first request got no reply and is missing from Registrations, and the second was
    // accepted. That makes two requests but one registration.
    EXPECT_EQ(watcher.Requests(), 2);
    EXPECT_EQ(icon.CurrentHost(), TrayIcon::Host::StatusNotifier);
}

// --- The menu, exported beside the item and shown as a GtkMenu ---

struct MenuEntry {
    // ReadLayout takes this number from the exported menu, and a click sends it back in the Event
    // call.
    int id;
    std::string type;
    std::string label;
    bool hasIcon;
};

// Reads the exported menu as a host does and returns its visible entries in order. A failed call
// gives an empty list, so callers that poll simply ask again.
std::vector<MenuEntry> ReadLayout(TestWatcher& watcher, const std::string& name) {
    std::vector<MenuEntry> entries;
    const char* none[] = {nullptr};
    // Asks from the root entry 0 with depth -1, meaning the whole tree, and with an empty name
    // list, meaning all properties.
    GVariant* reply = watcher.Call(name, TrayMenu::kObjectPath, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii^as)", 0, -1, none));
    if (!reply)
        return entries;
    // The reply is a revision followed by the layout. The layout is id, properties and children,
    // so child 1 and then its child 2 lead to the entries.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (size_t i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child comes wrapped in a variant of its own, which has to be opened before its
        // fields can be read.
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry{};
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &entry.id);
        props = g_variant_get_child_value(child, 1);
        // Points into the properties without owning the text, so each label and type is copied
        // into the entry before the properties are released.
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text))
            entry.label = text;
        if (g_variant_lookup(props, "type", "&s", &text))
            entry.type = text;
        // Unlike the borrowed strings above, this lookup returns a reference of its own, which is
        // released below.
        GVariant* icon = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE_BYTESTRING);
        entry.hasIcon = icon && g_variant_get_size(icon) > 0;
        if (icon)
            g_variant_unref(icon);
        // Hidden items do not count.
        gboolean visible = TRUE;
        // An entry without a "visible" property counts as shown; only an explicit false hides it.
        if (!g_variant_lookup(props, "visible", "b", &visible) || visible)
            entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

// Loads first and sets the icons afterwards, because SetItemIcon reports 0 when no menu is loaded.
// A failed check returns from this helper only, and the calling test goes on.
void LoadTrayMenu(TrayMenu& menu, uint16_t language) {
    ASSERT_EQ(menu.Load(kTrayMenuId, language), 1);
    ASSERT_EQ(menu.SetItemIcon(kTrayMenuShow, kIconMenuShow), 1);
    ASSERT_EQ(menu.SetItemIcon(kTrayMenuExit, kIconMenuExit), 1);
}

TEST(TrayMenuExport, HostSeesTheMenuInTheCurrentLanguageAndItsClicksAreCommands) {
    TestWatcher watcher;
    TrayMenu menu;
    std::vector<int> commands;
    menu.SetCommandHandler([&](int id) { commands.push_back(id); });
    LoadTrayMenu(menu, 1033);
    RecordingOwner owner;
    TrayIcon icon;
    // The menu is handed over before Add, so a host that reads the properties right after
    // registration already finds its path.
    icon.SetMenu(&menu);
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"tip"), 1);
    ASSERT_TRUE(PumpUntil([&] { return !watcher.Registrations().empty(); }));
    auto properties = watcher.ItemProperties(icon.ItemName());
    ASSERT_TRUE(properties["Menu"]);
    EXPECT_STREQ(g_variant_get_string(properties["Menu"], nullptr), TrayMenu::kObjectPath);
    FreeProperties(properties);

    // The two commands, then Show and Exit, each set apart by a separator.
    std::vector<MenuEntry> entries;
    // The layout is read again on each pass until the menu has its six visible entries.
    ASSERT_TRUE(PumpUntil([&] {
        entries = ReadLayout(watcher, icon.ItemName());
        return entries.size() == 6;
    }));
    EXPECT_EQ(entries[0].label, "Check Now");
    EXPECT_EQ(entries[1].label, "Mark All as Read");
    EXPECT_EQ(entries[2].type, "separator");
    EXPECT_EQ(entries[3].label, "Show");
    EXPECT_TRUE(entries[3].hasIcon);
    EXPECT_EQ(entries[4].type, "separator");
    EXPECT_EQ(entries[5].label, "Exit");
    EXPECT_TRUE(entries[5].hasIcon);

    // Clicks Exit, then the first two commands. The order differs from the menu's, so the list of
    // commands shows that each click was matched to its own entry.
    for (size_t entry : {size_t{5}, size_t{0}, size_t{1}}) {
        GVariant* reply =
            watcher.Call(icon.ItemName(), TrayMenu::kObjectPath, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entries[entry].id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(reply);
        g_variant_unref(reply);
    }
    ASSERT_TRUE(PumpUntil([&] { return commands.size() == 3; }));
    EXPECT_EQ(commands, (std::vector<int>{kTrayMenuExit, kTrayMenuCheckNow, kTrayMenuMarkAllRead}));

    // A language change reloads the menu; the host reads the new texts.
    LoadTrayMenu(menu, 1031);
    // The count alone would not do, as the English menu has six entries too. The German label
    // shows that the new texts have arrived.
    ASSERT_TRUE(PumpUntil([&] {
        entries = ReadLayout(watcher, icon.ItemName());
        return entries.size() == 6 && entries[3].label == "Anzeigen";
    }));
    EXPECT_EQ(entries[0].label, "Jetzt prüfen");
    EXPECT_EQ(entries[5].label, "Beenden");
    EXPECT_EQ(icon.Remove(), 1);
}

TEST(TrayMenuLook, BlendAndColourRules) {
    // Each channel moves by f of its distance to 255 and is rounded and kept within 0 to 255. With
    // f = 0.5, 100 becomes 177.5 and so 178; with f = -0.4, 0 would become -102 and ends at 0.
    struct BlendCase {
        MenuColour colour;
        double f;
        MenuColour expected;
    } blends[] = {
        {{0, 100, 255}, 0.5, {128, 178, 255}},  // half way to white
        {{200, 100, 0}, -0.4, {178, 38, 0}},    // x + f(255 - x)
        {{10, 20, 30}, 1.5, {10, 20, 30}},      // outside the range: unchanged
        {{10, 20, 30}, -1.0, {0, 0, 0}},        // the far end
        {{10, 20, 30}, 1.0, {255, 255, 255}},
    };
    for (const BlendCase& c : blends) {
        SCOPED_TRACE(c.f);
        EXPECT_EQ(BlendColour(c.colour, c.f), c.expected);
    }

    MenuColour highlight{53, 132, 228};
    // Dark text: the selection lightens the highlight; a light menu colour gives the view's.
    TrayMenuColours light = ComputeTrayMenuColours(highlight, {0, 0, 0}, {246, 245, 244}, {255, 255, 255});
    // B is the lightest shade and C the darkest. The red of 53 rises to about 225 for A, 251 for B
    // and 194 for C.
    EXPECT_EQ(light.selectionA, BlendColour(highlight, 0.85));
    EXPECT_EQ(light.selectionB, BlendColour(highlight, 0.98));
    EXPECT_EQ(light.selectionC, BlendColour(highlight, 0.7));
    EXPECT_EQ(light.background, (MenuColour{255, 255, 255}));
    // Light text (a dark theme): the selection darkens it; a dark menu colour stays.
    TrayMenuColours dark = ComputeTrayMenuColours(highlight, {238, 238, 236}, {53, 53, 53}, {45, 45, 45});
    // Here the factors are negative, and B stays closest to the highlight. For A the channels
    // become 53 - 80.8, held at 0, then 132 - 49.2 = 82.8 and 228 - 10.8 = 217.2.
    EXPECT_EQ(dark.selectionA, BlendColour(highlight, -0.4));
    EXPECT_EQ(dark.selectionB, BlendColour(highlight, -0.2));
    EXPECT_EQ(dark.selectionC, BlendColour(highlight, -0.5));
    EXPECT_EQ(dark.background, (MenuColour{53, 53, 53}));

    // A fractional scale still has to give whole pixels, since widget sizes and sample points are
    // computed from these numbers.
    TrayMenuMetrics scaled = ComputeTrayMenuMetrics(1.25);
    EXPECT_EQ(scaled.textGap, 6);
    EXPECT_EQ(scaled.margin, 2);
    EXPECT_EQ(scaled.acceleratorGap, 12);
    EXPECT_EQ(scaled.extraHeight, 10);
    EXPECT_EQ(scaled.iconSize, 20);
}

// Searches depth first and returns the first label that has, or lacks, the accelerator style
// class. A label of the other kind yields null, so the search moves on to its siblings.
GtkWidget* FindLabel(GtkWidget* widget, bool accelerator) {
    if (GTK_IS_LABEL(widget))
        return gtk_style_context_has_class(gtk_widget_get_style_context(widget), "nimbo-accelerator") ==
                       accelerator
                   ? widget
                   : nullptr;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    // The list is a copy that must be freed, while the widgets in it still belong to the
    // container.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child && !found; child = child->next)
        found = FindLabel(GTK_WIDGET(child->data), accelerator);
    g_list_free(children);
    return found;
}

void CloseMenu(TrayMenu& menu) {
    // Hides the menu and lets the loop finish with it before the test's TrayMenu is destroyed.
    gtk_menu_popdown(GTK_MENU(menu.Widget()));
    Pump(50);
}

TEST(TrayMenuLook, KeyNamesAlignBehindTheWidestText) {
    TrayMenu menu;
    // A tab parts the text from the key name. The third entry has number 0 and no text, and the
    // last has no key name at all.
    std::vector<MenuItemText> items(4);
    items[0] = {1, u"Open\tCtrl+O"};
    items[1] = {2, u"Preferences of the reader\tF5"};
    items[2] = {0, u""};
    items[3] = {3, u"Exit"};
    ASSERT_EQ(menu.LoadItems(items), 1);
    ASSERT_EQ(menu.Show(), 1);
    // Positions mean something only once GTK has laid the menu out, so the test waits for it to be
    // mapped and then pumps a little longer.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(menu.Widget()); }));
    Pump(100);

    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.Widget()));
    ASSERT_EQ(g_list_length(children), 4u);
    GtkWidget* open = GTK_WIDGET(g_list_nth_data(children, 0));
    GtkWidget* prefs = GTK_WIDGET(g_list_nth_data(children, 1));
    g_list_free(children);
    // Where each text is drawn: the labels share the menu's window.
    auto textX = [](GtkWidget* label) {
        int x = 0, y = 0;
        gtk_label_get_layout_offsets(GTK_LABEL(label), &x, &y);
        return x;
    };
    auto textWidth = [](GtkWidget* label) {
        int width = 0;
        pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), &width, nullptr);
        return width;
    };
    GtkWidget* openKey = FindLabel(open, true);
    GtkWidget* prefsKey = FindLabel(prefs, true);
    GtkWidget* prefsText = FindLabel(prefs, false);
    ASSERT_TRUE(openKey && prefsKey && prefsText);
    EXPECT_EQ(textX(openKey), textX(prefsKey));
    EXPECT_GE(textX(prefsKey), textX(prefsText) + textWidth(prefsText) + menu.Metrics().acceleratorGap);
    // Together with the check above, this holds the key names to the required gap behind the
    // widest text with at most 4 pixels to spare. Alignment alone would also pass with a column
    // much too far right.
    EXPECT_LE(textX(prefsKey), textX(prefsText) + textWidth(prefsText) + menu.Metrics().acceleratorGap + 4);
    CloseMenu(menu);
}

// Reads one pixel of a mapped widget's window.
MenuColour PixelAt(GtkWidget* widget, int x, int y) {
    // The pixel comes from the toplevel's window, so the widget's coordinates are translated to
    // the toplevel first.
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), x, y, &wx, &wy);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, wx, wy, 1, 1);
    // A failed read gives -1 in each channel, which no real pixel has, so it stands out in a
    // printed failure.
    if (!pixbuf)
        return {-1, -1, -1};
    const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
    MenuColour colour{p[0], p[1], p[2]};
    g_object_unref(pixbuf);
    return colour;
}

// Each channel is compared by itself. With the default tolerance 246 matches 252 but not 253.
bool Near(MenuColour a, MenuColour b, int tolerance = 6) {
    return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.blue - b.blue) <= tolerance;
}

TEST(TrayMenuLook, ShownMenuHasTheIconColumnAndTheSelectionGradient) {
    TrayMenu menu;
    LoadTrayMenu(menu, 1033);
    ASSERT_EQ(menu.Show(), 1);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(menu.Widget()); }));
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.Widget()));
    ASSERT_EQ(g_list_length(children), 6u);
    // The same order as in the exported layout: two commands, a separator, Show, a separator,
    // Exit.
    GtkWidget* show = GTK_WIDGET(g_list_nth_data(children, 3));
    GtkWidget* separator = GTK_WIDGET(g_list_nth_data(children, 4));
    GtkWidget* exit = GTK_WIDGET(g_list_nth_data(children, 5));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(g_list_nth_data(children, 2)));
    g_list_free(children);
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(separator));
    // The item holds a box with separate cells and not GTK's own label, so asking it for a label
    // gives null.
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(show)), nullptr);  // a composed item
    gtk_menu_shell_select_item(GTK_MENU_SHELL(menu.Widget()), show);
    // Drawing follows the selection: wait until the selected item shows it (the checks
    // below say what is wrong when it never does).
    PumpUntil([&] {
        GtkAllocation shown;
        gtk_widget_get_allocation(show, &shown);
        return Near(PixelAt(show, shown.width - 4, 2), menu.Colours().selectionB, 12);
    });
    Pump(50);

    // The icon sits in the column at the item's left, the margin in from its edge.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(show));
    // The first cell of the box is the icon column, and the picture is the first child in it.
    GList* cells = gtk_container_get_children(GTK_CONTAINER(box));
    GList* inColumn = gtk_container_get_children(GTK_CONTAINER(cells->data));
    ASSERT_TRUE(inColumn && GTK_IS_IMAGE(inColumn->data));
    int iconX = -1, iconY = -1;
    gtk_widget_translate_coordinates(GTK_WIDGET(inColumn->data), show, 0, 0, &iconX, &iconY);
    g_list_free(inColumn);
    g_list_free(cells);
    // One pixel for the frame plus the margin is the furthest the picture may start from the
    // item's left edge.
    EXPECT_LE(iconX, 1 + menu.Metrics().margin);

    const TrayMenuColours& c = menu.Colours();
    GtkAllocation item;
    gtk_widget_get_allocation(exit, &item);
    // A column near the right end lies in the text area, clear of the icon column and off the
    // outermost pixels.
    int right = item.width - 4;
    // Not selected: the icon column in the button-face colour, the text area in the background.
    EXPECT_TRUE(Near(PixelAt(exit, 1, 1), c.iconColumn)) << ::testing::PrintToString(PixelAt(exit, 1, 1));
    EXPECT_TRUE(Near(PixelAt(exit, right, item.height / 2), c.background));
    // Selected: text area from B at the top to A at the bottom, icon column from B to C, framed.
    gtk_widget_get_allocation(show, &item);
    EXPECT_TRUE(Near(PixelAt(show, right, 2), c.selectionB, 12))
        << ::testing::PrintToString(PixelAt(show, right, 2));
    // Two rows above the last one, so the gradient has almost but not quite reached A, which the
    // wider tolerance allows for.
    EXPECT_TRUE(Near(PixelAt(show, right, item.height - 3), c.selectionA, 12));
    EXPECT_TRUE(Near(PixelAt(show, 2, item.height - 3), c.selectionC, 16))
        << ::testing::PrintToString(PixelAt(show, 2, item.height - 3));
    // Row 0 belongs to the frame, so the highlight colour is expected here and not B.
    EXPECT_TRUE(Near(PixelAt(show, right, 0), c.highlight, 40));
    // The separator's line is grey in the middle and fades out at its ends.
    // The separator's line is grey in the middle of the text column and fades out to its ends.
    GtkAllocation line;
    gtk_widget_get_allocation(separator, &line);
    // Where the icon column ends: one frame pixel, the icon, and a margin on both sides of it.
    // With the 1.25 metrics above that would be 1 + 20 + 2 * 2 = 25.
    int columnEnd = 1 + menu.Metrics().iconSize + 2 * menu.Metrics().margin;
    // Takes the darkest pixel of a whole column, so the test need not know on which row the line
    // is drawn.
    auto darkest = [&](int x) {
        MenuColour found{255, 255, 255};
        for (int y = 0; y < line.height; ++y) {
            MenuColour p = PixelAt(separator, x, y);
            if (p.red + p.green + p.blue < found.red + found.green + found.blue)
                found = p;
        }
        return found;
    };
    // Measured in the middle of the text column, not of the whole item. With a column end of 25
    // and a width of 225, that is x = 125.
    EXPECT_TRUE(Near(darkest(columnEnd + (line.width - columnEnd) / 2), {130, 130, 130}, 6))
        << ::testing::PrintToString(darkest(columnEnd + (line.width - columnEnd) / 2));
    EXPECT_TRUE(Near(darkest(line.width - 1), c.background, 12))
        << ::testing::PrintToString(darkest(line.width - 1));
    // Three pixels inside the icon column even the darkest pixel has the column's own colour, so
    // the line does not run through it.
    EXPECT_TRUE(Near(darkest(columnEnd - 3), c.iconColumn, 6));

    // Taken while the menu is still open with its selection, so it has to come before CloseMenu.
    test::TakeScreenshot("tray-menu.png");
    CloseMenu(menu);
}

TEST(TrayMenuLook, CommandsArriveAfterTheMenuClosedAndUnknownMenusLoadNothing) {
    TrayMenu menu;
    std::vector<int> commands;
    menu.SetCommandHandler([&](int id) {
        commands.push_back(id);
        menu.Destroy();  // as "Exit" does: the menu must not be in use any more
    });
    LoadTrayMenu(menu, 1033);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu.Widget()));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 3)));
    g_list_free(children);
    // Activating the item must not run the command on the spot. The handler destroys the menu, and
    // that would happen while GTK is still working with the item.
    EXPECT_TRUE(commands.empty());
    // The command arrives from the main loop, after the activation has returned.
    ASSERT_TRUE(PumpUntil([&] { return !commands.empty(); }));
    EXPECT_EQ(commands, std::vector<int>{kTrayMenuShow});
    EXPECT_EQ(menu.Widget(), nullptr);

    // An unknown menu number reports 0 and leaves nothing loaded, so showing the menu and setting
    // an icon fail as well.
    EXPECT_EQ(menu.Load(9999, 1033), 0);
    EXPECT_EQ(menu.Show(), 0);
    EXPECT_EQ(menu.SetItemIcon(kTrayMenuShow, kIconMenuShow), 0);
}

// --- The XEmbed tray ---

using test::Trayer;

// Makes a real pointer click in the middle of the icon with xdotool. It returns false when the
// icon's position is not known or the tool does not exit with status 0.
bool Click(GtkStatusIcon* statusIcon, int button) {
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_status_icon_get_geometry(statusIcon, nullptr, &area, nullptr))
        return false;
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string command = "xdotool mousemove " + std::to_string(area.x + area.width / 2) + " " +
                          std::to_string(area.y + area.height / 2) + " click " + std::to_string(button);
    gint status = -1;
    // Blocks until the tool has finished, and the loop does not run meanwhile. The click therefore
    // reaches the owner only when the caller pumps afterwards.
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && status == 0;
}

TEST(TrayIconXEmbed, EmbedsInATrayTakesClicksAndMovesToAWatcher) {
    RecordingOwner owner;
    TrayIcon icon;
    // Neither a watcher nor a tray is running yet, so the desktop counts as having no tray until
    // Trayer appears.
    EXPECT_FALSE(icon.DesktopHasTray());
    Trayer trayer;
    ASSERT_TRUE(trayer.Started());
    ASSERT_TRUE(PumpUntil([&] { return icon.DesktopHasTray(); }));
    ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"Nimbo RSS Reader"), 1);
    ASSERT_EQ(icon.CurrentHost(), TrayIcon::Host::XEmbed);
    ASSERT_TRUE(icon.StatusIcon());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    ASSERT_TRUE(PumpUntil([&] { return gtk_status_icon_is_embedded(icon.StatusIcon()); }));
    gchar* tooltip = gtk_status_icon_get_tooltip_text(icon.StatusIcon());
    EXPECT_STREQ(tooltip, "Nimbo RSS Reader");
    g_free(tooltip);
    EXPECT_EQ(gtk_status_icon_get_storage_type(icon.StatusIcon()), GTK_IMAGE_PIXBUF);
    G_GNUC_END_IGNORE_DEPRECATIONS
    Pump(200);

    // The count shows on the embedded icon: a picture of the tray with the badge.
    ASSERT_EQ(icon.SetIcon(kIconTrayUnread), 1);
    icon.SetUnreadCount(12);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* shown = gtk_status_icon_get_pixbuf(icon.StatusIcon());
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(shown);
    // The size is read from the picture itself and not assumed, and the probe point is worked out
    // from it.
    const int size = gdk_pixbuf_get_width(shown);
    // The same middle row as in the badge test, two columns from the right edge. For a 24-pixel
    // picture the pill is 13 high, so the probe is at column 22, row 24 - 6 - 1 = 17.
    EXPECT_TRUE(IsBadgeRed(PixbufAt(shown, size - 2, size - std::max(7, size * 56 / 100) / 2 - 1)));
    Pump(300);
    test::TakeScreenshot("tray-badge.png");

    ASSERT_TRUE(Click(icon.StatusIcon(), 1));
    ASSERT_TRUE(PumpUntil([&] { return !owner.messages.empty(); }));
    // Looks at the first message only, so whatever else a real click may deliver does not matter.
    // The record is cleared before the second click.
    EXPECT_EQ(owner.messages[0], std::make_pair(kTrayCallback, kMouseLeftDown));
    owner.messages.clear();
    ASSERT_TRUE(Click(icon.StatusIcon(), 3));
    ASSERT_TRUE(PumpUntil([&] { return !owner.messages.empty(); }));
    EXPECT_EQ(owner.messages[0], std::make_pair(kTrayCallback, kMouseRightDown));

    // A panel with a watcher starts: the icon leaves the XEmbed tray for it.
    TestWatcher watcher;
    // The watcher appears while the icon sits embedded in the tray, and the icon registers with it
    // without being added again.
    ASSERT_TRUE(PumpUntil([&] { return watcher.Registrations().size() == 1; }));
    EXPECT_EQ(icon.CurrentHost(), TrayIcon::Host::StatusNotifier);
    EXPECT_EQ(icon.StatusIcon(), nullptr);
    EXPECT_EQ(icon.Remove(), 1);
}

TEST(TrayIconXEmbed, TrayRestartEmbedsTheIconAgainWithItsLastLook) {
    RecordingOwner owner;
    TrayIcon icon;
    // Checks for a status icon first, as there is none while no XEmbed host is in use. The lambda
    // serves both to wait for embedding and, negated, for its loss.
    auto embedded = [&] {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return icon.StatusIcon() && gtk_status_icon_is_embedded(icon.StatusIcon());
        G_GNUC_END_IGNORE_DEPRECATIONS
    };
    {
        // Lives only for this block. Its end takes the tray away while the icon stays added.
        Trayer trayer;
        ASSERT_TRUE(trayer.Started());
        ASSERT_EQ(icon.Add(&owner, kIconTrayRead, kTrayCallback, u"Nimbo RSS Reader"), 1);
        ASSERT_TRUE(PumpUntil(embedded));
    }
    ASSERT_TRUE(PumpUntil([&] { return !embedded(); }));
    // With the tray gone the icon still counts as present, so both changes are accepted and kept
    // for the next tray.
    EXPECT_EQ(icon.SetTip(u"Nimbo RSS Reader - There are unread Posts"), 1);
    EXPECT_EQ(icon.SetIcon(kIconTrayUnread), 1);

    Trayer again;
    ASSERT_TRUE(again.Started());
    // No new Add is made: the icon has to embed itself in the new tray, here within 20 seconds.
    ASSERT_TRUE(PumpUntil(embedded, 20));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gchar* tooltip = gtk_status_icon_get_tooltip_text(icon.StatusIcon());
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_STREQ(tooltip, "Nimbo RSS Reader - There are unread Posts");
    g_free(tooltip);
    EXPECT_EQ(icon.IconId(), kIconTrayUnread);
    EXPECT_EQ(icon.Remove(), 1);
}

}  // namespace
}  // namespace nimbo
