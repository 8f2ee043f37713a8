#pragma once

// The frame of the tests on one real web view: a toplevel window with a host in a box, and the
// model its pages are built from (English strings and state).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <span>
#include <string>

#include "foundation/LocalizedStrings.h"
#include "gtk/WebKitBrowserHost.h"
#include "gui/WebViewTestSupport.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "views/BrowserHost.h"
#include "views/PageContext.h"

namespace nimbo::test {

// Host is the web view host the test drives: WebKitBrowserHost or one derived from it.
template <typename Host>
class BasicPageViewTest : public testing::Test {
protected:
    BasicPageViewTest(int width = 640, int height = 480) : width_(width), height_(height) {}

    void SetUp() override {
        strings_.SetLanguage(2057);
        state_.language = 2057;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), width_, height_);
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show_all(window_);
        pages_.feeds = &feeds_;
        pages_.state = &state_;
        pages_.strings = &strings_;
    }
    void TearDown() override {
        host_.DestroyBrowser();
        gtk_widget_destroy(window_);
    }

    // The view, filling the window, with the command table its pages call into.
    void CreateView(uint32_t options, std::span<const BridgeCommand> table, CommandNameToIdFn names,
                    InvokeCommandFn invoke) {
        ASSERT_EQ(1, host_.CreateBrowser(box_, options, table, names, invoke, nullptr, nullptr));
        gtk_widget_set_vexpand(host_.Widget(), TRUE);
        gtk_widget_show_all(window_);
    }
    std::string Eval(const std::string& script) { return PageEval(host_.View(), script); }
    // Until the document and its images are complete and laid out.
    void WaitForLayout() {
        ASSERT_TRUE(Spin([&] {
            return Eval(
                       "String(document.readyState=='complete'&&"
                       "Array.from(document.images).every(function(i){return i.complete}))") == "true";
        }));
    }

    int width_;
    int height_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    Host host_;
    FeedList feeds_;
    AppState state_;
    LocalizedStrings strings_;
    PageContext pages_;
};

using PageViewTest = BasicPageViewTest<WebKitBrowserHost>;

}  // namespace nimbo::test
