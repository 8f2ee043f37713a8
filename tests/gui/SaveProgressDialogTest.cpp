/*
 * Exercises the window that follows a page save, using a loopback server whose images either
 * arrive at once or stall. A test switches progress display on, starts a save with StartPageSave,
 * then pumps the GTK main loop through RunUntil until OnlyDialog finds the one open window. From
 * there it presses the button, closes the window or lets the save finish, and compares the
 * PageSave outcome with what is left on disk. The last test gets its progress window through a
 * running MainDialog instead and ends the program in the middle of a save.
 */
#include "gtk/SaveProgressDialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "gtk/MainDialog.h"
#include "support/HttpTestServer.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::HttpResponse;

// Runs the main loop until the condition holds; false when it still fails after a generous
// limit (a hang, not a measurement).
bool RunUntil(const std::function<bool()>& condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The iteration does not block, so the condition is checked again about every millisecond
        // even when no GTK event arrives. A blocking call could sleep past a change that raises no
        // event, and past the deadline.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// Gives null both for no window and for several, so a wait on it passes only when exactly one save
// window is open.
SaveProgressDialog* OnlyDialog() {
    std::vector<SaveProgressDialog*> open = SaveProgressDialog::Open();
    return open.size() == 1 ? open[0] : nullptr;
}

std::string ButtonLabel(SaveProgressDialog& dialog) {
    // GTK gives a null label for a button without text, and building a std::string from null is
    // undefined, hence the empty string.
    const char* label = gtk_button_get_label(GTK_BUTTON(dialog.Button()));
    return label ? label : "";
}

// A loopback server with images that come at once and images that never come.
class SaveProgressTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Running());
        strings_.SetLanguage(2057);
        // Ten minutes is far beyond RunUntil's 60 second limit, so within a test these images
        // count as never arriving.
        HttpResponse stalled = HttpResponse::Text(200, "SLOW", "image/gif");
        stalled.delayMs = 600000;  // cut short when the server stops
        for (int i = 0; i < 3; ++i)
            server_.Route("GET", "/fast/" + std::to_string(i) + ".gif",
                          HttpResponse::Text(200, "FAST", "image/gif"));
        for (int i = 0; i < 5; ++i)
            server_.Route("GET", "/slow/" + std::to_string(i) + ".gif", stalled);
    }
    // Runs before the fixture's members are destroyed, so saves are ended while the server, the
    // strings and the temporary folder still exist.
    void TearDown() override { EndPageSaves(); }

    // A page of fast images, then stalled ones.
    WideString Page(int fast, int slow) const {
        // Fast images come first in the page. Page(3, 5) holds 8 images of which 3 can finish, so
        // its progress comes to rest at "3 / 8".
        std::string page = "<!DOCTYPE html><html><head></head><body>";
        for (int i = 0; i < fast; ++i)
            page += "<img src=\"" + server_.Url("/fast/" + std::to_string(i) + ".gif") + "\">";
        for (int i = 0; i < slow; ++i)
            page += "<img src=\"" + server_.Url("/slow/" + std::to_string(i) + ".gif") + "\">";
        return W(page + "</body></html>");
    }

    // Declared first and therefore destroyed last of the three members.
    test::HttpTestServer server_;
    LocalizedStrings strings_;
    test::TempDir dir_;
};

TEST_F(SaveProgressTest, ShowsTheImagesFetchedAndCancelEndsTheSave) {
    ShowPageSaveProgress(nullptr, strings_);
    std::shared_ptr<PageSave> save = StartPageSave(Page(3, 5), W(dir_ / "news.html"));
    SaveProgressDialog* dialog = nullptr;
    ASSERT_TRUE(RunUntil([&] {
        dialog = OnlyDialog();
        // The five stalled images keep the save at this count, so the text cannot run on past "3 /
        // 8" between two checks.
        return dialog && dialog->Shown() && dialog->ProgressText() == "3 / 8";
    }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog->Window())), "Save Feed as HTML");
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog->Window())));
    EXPECT_EQ(ButtonLabel(*dialog), "_Cancel");
    EXPECT_EQ(save->Current().outcome, PageSave::Outcome::Running);

    gtk_button_clicked(GTK_BUTTON(dialog->Button()));
    ASSERT_TRUE(RunUntil([] { return SaveProgressDialog::Open().empty(); }));
    EXPECT_EQ(save->Current().outcome, PageSave::Outcome::Cancelled);
    // A cancelled save leaves neither the page nor its image folder, although three images had
    // already been fetched.
    EXPECT_FALSE(fs::exists(dir_.Path() / "news.html"));
    EXPECT_FALSE(fs::exists(dir_.Path() / "news_files"));
}

TEST_F(SaveProgressTest, TheCloseBoxCancelsToo) {
    ShowPageSaveProgress(nullptr, strings_);
    // With stalled images only, the save cannot finish by itself, so the window can go away only
    // because it was closed.
    std::shared_ptr<PageSave> save = StartPageSave(Page(0, 2), W(dir_ / "news.html"));
    ASSERT_TRUE(RunUntil([] { return OnlyDialog() && OnlyDialog()->Shown(); }));
    gtk_window_close(GTK_WINDOW(OnlyDialog()->Window()));
    ASSERT_TRUE(RunUntil([] { return SaveProgressDialog::Open().empty(); }));
    EXPECT_EQ(save->Current().outcome, PageSave::Outcome::Cancelled);
}

TEST_F(SaveProgressTest, AWrittenSaveClosesItsWindowAndAFailedOneStays) {
    ShowPageSaveProgress(nullptr, strings_);
    std::shared_ptr<PageSave> written = StartPageSave(Page(3, 0), W(dir_ / "news.html"));
    ASSERT_TRUE(RunUntil([&] {
        // Both halves are needed: the list of windows can also be empty before the dialog has
        // appeared, so the outcome must have left Running as well.
        return written->Current().outcome != PageSave::Outcome::Running && SaveProgressDialog::Open().empty();
    }));
    EXPECT_EQ(written->Current().outcome, PageSave::Outcome::Written);
    EXPECT_EQ(ReadFile(dir_.Path() / "news_files/0.gif"), "FAST");

    fs::create_directories(dir_.Path() / "folder.html");  // a page cannot replace a folder
    std::shared_ptr<PageSave> failed = StartPageSave(Page(1, 0), W(dir_ / "folder.html"));
    SaveProgressDialog* dialog = nullptr;
    ASSERT_TRUE(RunUntil([&] {
        dialog = OnlyDialog();
        // A failed save keeps its window, and the button changes from "_Cancel" to "_OK". Waiting
        // for that label makes sure the click below dismisses the message rather than cancelling.
        return dialog && dialog->Shown() && failed->Current().outcome == PageSave::Outcome::Failed &&
               ButtonLabel(*dialog) == "_OK";
    }));
    gtk_button_clicked(GTK_BUTTON(dialog->Button()));
    ASSERT_TRUE(RunUntil([] { return SaveProgressDialog::Open().empty(); }));
}

// Ending the program while a save waits on images that never come: the shutdown goes on at
// once, the save ends without writing its page, and its window goes.
TEST_F(SaveProgressTest, TheProgramEndsWithoutWaitingForASave) {
    MainThread::Init();
    const std::string oldFolder = fs::current_path().string();
    fs::current_path(dir_.Path());
    // The setup receives only a raw pointer to the hive. Being declared before the window, the
    // hive is also destroyed after it.
    auto hive = std::make_unique<RegistryHive>(dir_ / "registry.xml");
    // The list lives in the data folder: a temporary one, never the user's.
    test::ScopedEnvironment dataHome{"XDG_DATA_HOME", dir_ / "data"};
    MainDialogSetup setup;
    setup.hive = hive.get();
    setup.secretService = false;
    setup.cacheFolder = dir_ / "cache";
    int closed = 0;
    setup.onClosed = [&closed] { ++closed; };
    auto window = std::make_unique<MainDialog>(std::move(setup));
    ASSERT_EQ(window->Start(), 1);

    std::shared_ptr<PageSave> save = StartPageSave(Page(1, 5), W(dir_ / "pending.html"));
    SaveProgressDialog* dialog = nullptr;
    ASSERT_TRUE(RunUntil([&] {
        dialog = OnlyDialog();
        return dialog && dialog->Shown() && dialog->ProgressText() == "1 / 6";
    }));
    // This test never calls ShowPageSaveProgress itself, yet the save gets a dialog, and its
    // parent is the main window.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog->Window())), window->Window());

    window->RequestClose();  // as the tray menu's Exit
    ASSERT_TRUE(RunUntil([&] { return window->Closed(); }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(save->Current().outcome, PageSave::Outcome::Cancelled);
    EXPECT_TRUE(SaveProgressDialog::Open().empty());
    EXPECT_FALSE(fs::exists(dir_.Path() / "pending.html"));

    // Later saves run unseen.
    std::shared_ptr<PageSave> unseen = StartPageSave(Page(1, 0), W(dir_ / "later.html"));
    // The save is waited for without RunUntil, and no dialog is open afterwards.
    EXPECT_EQ(unseen->Wait(), PageSave::Outcome::Written);
    EXPECT_TRUE(SaveProgressDialog::Open().empty());
    // The window is destroyed while the hive exists and the temporary folder is still current;
    // only then is the old folder restored.
    window.reset();
    fs::current_path(oldFolder);
}

}  // namespace
}  // namespace nimbo
