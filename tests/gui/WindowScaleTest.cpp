// The main window's stored place and size at a screen scale other than 1: it is kept in the
// screen's own pixels, so the next start opens the window at the size it had on screen,
// whether that start runs at the same scale or another one.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <memory>
#include <string>

#include "foundation/MainThread.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
#include "gtk/MainDialog.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

// Last: the X headers define macros that clash with the names above.
#include <gdk/gdkx.h>

namespace nimbo {
namespace {

using test::TempDir;

// Runs the main loop until the condition holds; false when it still fails after a generous
// limit (a hang, not a measurement).
bool RunUntil(const std::function<bool()>& condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Place and size as GTK has them, in its own (scaled) pixels.
std::string Geometry(MainDialog& dialog) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(dialog.Window(), &x, &y);
    gtk_window_get_size(dialog.Window(), &width, &height);
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
           std::to_string(height);
}

class WindowScaleTest : public testing::Test {
protected:
    void SetUp() override {
        MainThread::Init();
        oldFolder_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(folder_.Path().c_str()), 0);
        hive_ = std::make_unique<RegistryHive>(folder_ / "registry.xml");
    }
    void TearDown() override {
        dialog_.reset();
        SetScale(1);
        if (oldFolder_) {
            EXPECT_EQ(chdir(oldFolder_), 0);
            free(oldFolder_);
        }
    }

    // What GDK_SCALE sets at start-up, for the windows made from now on.
    static void SetScale(int scale) { gdk_x11_display_set_window_scale(gdk_display_get_default(), scale); }

    MainDialog& Start() {
        dialog_.reset();
        MainDialogSetup setup;
        setup.hive = hive_.get();
        setup.secretService = false;
        setup.cacheFolder = folder_ / "cache";
        dialog_ = std::make_unique<MainDialog>(std::move(setup));
        EXPECT_EQ(dialog_->Start(), 1);
        EXPECT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog_->Window())); }));
        return *dialog_;
    }
    void Exit() {
        EXPECT_EQ(dialog_->OnCommand(kTrayMenuExit), 1);
        EXPECT_TRUE(dialog_->Closed());
        dialog_.reset();
    }

    std::string StoredString(const char16_t* name) {
        SettingsStore store;
        store.Open(*hive_, kSettingsKeyPath);
        store.SetSecretStore(nullptr);
        WideString value;
        store.ReadString(name, value, u"");
        return value.Utf8();
    }

    TempDir folder_;
    // The list lives in the data folder: a temporary one, never the user's.
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", folder_ / "data"};
    char* oldFolder_ = nullptr;
    std::unique_ptr<RegistryHive> hive_;
    std::unique_ptr<MainDialog> dialog_;
};

TEST_F(WindowScaleTest, StoredLayoutIsInScreenPixelsAndComesBackAtTheSizeItHadOnScreen) {
    // The screen is 1280 x 1024 pixels: 640 x 512 at scale 2.
    SetScale(2);
    {
        MainDialog& dialog = Start();
        ASSERT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(dialog.Window())), 2);
        gtk_window_move(dialog.Window(), 20, 30);
        gtk_window_resize(dialog.Window(), 500, 400);
        gtk_paned_set_position(dialog.Paned(), 150);
        ASSERT_TRUE(RunUntil([&] { return Geometry(dialog) == "20,30 500x400"; })) << Geometry(dialog);
        Exit();
    }
    EXPECT_EQ(StoredString(kPlacementValue), "1,40,60,1040,860");
    EXPECT_EQ(StoredString(kSplitterValue), "300,0");

    // The same scale again: the same window.
    {
        MainDialog& dialog = Start();
        EXPECT_TRUE(RunUntil([&] { return Geometry(dialog) == "20,30 500x400"; })) << Geometry(dialog);
        EXPECT_EQ(gtk_paned_get_position(dialog.Paned()), 150);
        Exit();
    }
    EXPECT_EQ(StoredString(kPlacementValue), "1,40,60,1040,860");

    // Without scaling the window covers the same pixels of the screen.
    SetScale(1);
    {
        MainDialog& dialog = Start();
        EXPECT_TRUE(RunUntil([&] { return Geometry(dialog) == "40,60 1000x800"; })) << Geometry(dialog);
        EXPECT_EQ(gtk_paned_get_position(dialog.Paned()), 300);
        Exit();
    }
    EXPECT_EQ(StoredString(kPlacementValue), "1,40,60,1040,860");
    EXPECT_EQ(StoredString(kSplitterValue), "300,0");
}

}  // namespace
}  // namespace nimbo
