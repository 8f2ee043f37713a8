#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/GlibPtr.h"
#include "foundation/WideString.h"

namespace nimbo {

class TrayMenu;

// The text of the unread badge: the count up to 99, "99+" above; empty at 0 or less.
std::string UnreadBadgeText(int count);
// A copy of icon with the count in a badge at its lower right; a plain copy without a
// count. The caller owns the result; null when icon is null.
GdkPixbuf* AddUnreadBadge(const GdkPixbuf* icon, int count);

// The clicks on the icon, as the classic mouse messages.
constexpr int kMouseLeftDown = 0x0201;
constexpr int kMouseLeftDoubleClick = 0x0203;
constexpr int kMouseRightDown = 0x0204;
constexpr int kMouseMiddleDown = 0x0207;

// Who hears the icon's clicks: callbackMessage is the number given to Add, mouseMessage one of
// the constants above. Calls come from the main loop, never from inside a D-Bus or GTK handler,
// so the owner may remove the icon from here.
class TrayIconOwner {
public:
    virtual ~TrayIconOwner() = default;
    virtual void OnTrayMessage(int callbackMessage, int mouseMessage) = 0;
};

// The notification-area icon. Where a StatusNotifierWatcher runs on the session bus the icon
// is a StatusNotifierItem of our own (with the tray menu exported beside it); elsewhere it is
// an XEmbed status icon. It follows the watcher: when the watcher goes the icon moves to the
// XEmbed tray, and when a watcher appears (again) the icon registers with it, keeping its
// last icon and tooltip. Main thread only.
class TrayIcon {
public:
    static constexpr int kMaxTipLength = 127;
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

    enum class Host { None, StatusNotifier, XEmbed };

    TrayIcon();
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // The menu a StatusNotifierItem host shows (exported when the item registers); may be null.
    void SetMenu(TrayMenu* menu) { menu_ = menu; }

    // 1 when the icon was added; 0 when one is present already (nothing changes) or there is
    // no owner.
    int Add(TrayIconOwner* owner, int iconId, int callbackMessage, const WideString& tooltip);
    // 0 at once when no icon is present; else the icon goes and 1 is returned.
    int Remove();
    // Change the shown icon or tooltip; 0 (ignored) while no icon is present. Tooltips are cut
    // to 127 characters.
    int SetIcon(int iconId);
    int SetTip(const WideString& tooltip);
    // The number drawn on the icon (none at 0). Kept while no icon is present and used when
    // it is added; a change redraws a present icon.
    void SetUnreadCount(int count);
    int UnreadCount() const { return unreadCount_; }

    // True when a notification area runs on this desktop: an XEmbed tray on the screen, or a
    // StatusNotifierWatcher on the session bus once the icon follows the bus (FollowHosts, or
    // since the icon was first added). Never connects to the bus itself.
    bool DesktopHasTray();
    // Connects to the session bus and follows the StatusNotifierWatcher from now on, also
    // while no icon is shown; changed hears (from the main loop) when one comes or goes.
    void FollowHosts(std::function<void()> changed);

    bool IsPresent() const { return owner_ != nullptr; }
    Host CurrentHost() const { return host_; }
    int IconId() const { return iconId_; }
    const WideString& Tip() const { return tip_; }
    // The XEmbed icon while that is the host; null otherwise.
    GtkStatusIcon* StatusIcon() const { return statusIcon_.get(); }
    // The bus name the item registered with the watcher; empty while not registered.
    const std::string& ItemName() const { return itemName_; }

private:
    void Show();
    void Hide();
    void ShowStatusNotifier();
    void HideStatusNotifier();
    void ShowStatusIcon();
    void HideStatusIcon();
    void Register(int attempt);
    void EmitItemSignal(const char* name);
    void UpdateStatusIconImage(int size);
    void Redraw();
    // The current icon at that size with its badge; the caller owns it.
    GdkPixbuf* Image(int size) const;
    void Deliver(int mouseMessage);
    void StartWatching();

    GVariant* Property(const char* name);
    GVariant* Pixmaps();

    static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer self);
    static gboolean DeliverPending(gpointer self);
    void HostsChanged();

    TrayIconOwner* owner_ = nullptr;  // null while no icon is shown
    TrayMenu* menu_ = nullptr;
    int iconId_ = 0;
    int unreadCount_ = 0;
    int callbackMessage_ = 0;
    WideString tip_;
    Host host_ = Host::None;

    GObjectPtr<GDBusConnection> bus_;
    bool triedBus_ = false;
    guint watch_ = 0;
    bool watcherPresent_ = false;
    guint registration_ = 0;
    std::string itemName_;
    GObjectPtr<GCancellable> registering_;
    guint retrySource_ = 0;

    GObjectPtr<GtkStatusIcon> statusIcon_;
    std::vector<int> pending_;
    guint pendingSource_ = 0;
    std::function<void()> hostsChanged_;
    guint hostsSource_ = 0;
};

}  // namespace nimbo
