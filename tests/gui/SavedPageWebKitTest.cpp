// A saved page opened from disk in a real web view shows its images from the folder beside
// it and its text in the right encoding, with the server that sent the images gone.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <memory>
#include <string>

#include "gui/WebViewTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/PostExport.h"

namespace nimbo {
namespace {

using test::HttpResponse;

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// A 1x1 GIF.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

TEST(SavedPageWebKitTest, TheSavedPageShowsItsImagesFromDisk) {
    test::TempDir dir;
    std::string url;
    {
        test::HttpTestServer server;
        ASSERT_TRUE(server.Running());
        // Names a browser would read as something else unless their references are escaped.
        for (const char* path : {"/img/plain.gif", "/img/a%20b.gif", "/img/100%25.gif", "/img/x%23y.gif",
                                 "/img/q.gif?v=1", "/other/plain.gif"})
            server.Route("GET", path, HttpResponse::Text(200, kGif, "image/gif"));
        std::string page =
            "<!DOCTYPE html><html><head></head><body><p id=\"text\">\xD0\x9C\xD0\xBE\xD1\x81"
            "\xD0\xBA\xD0\xB2\xD0\xB0 \xE2\x82\xAC</p>";
        for (const char* path : {"/img/plain.gif", "/img/a%20b.gif", "/img/100%25.gif", "/img/x%23y.gif",
                                 "/img/q.gif?v=1", "/other/plain.gif"})
            page += "<img src=\"" + server.Url(path) + "\">";
        page += "</body></html>";
        PageSave save(W(page), W(dir / "my page.html"));
        ASSERT_EQ(save.Wait(), PageSave::Outcome::Written);
        EXPECT_EQ(save.Current().imagesDone, 6);
    }  // the server is gone: what shows now comes from the folder

    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    char* uri = g_filename_to_uri((dir / "my page.html").c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    ASSERT_TRUE(test::Spin([&] {
        return test::PageEval(view,
                              "document.URL.startsWith('file:') && document.readyState === 'complete' && "
                              "Array.from(document.images).every(i => i.complete) ? 'y' : 'n'") == "y";
    }));
    EXPECT_EQ(test::PageEval(view, "document.characterSet"), "UTF-8");
    EXPECT_EQ(test::PageEval(view, "document.getElementById('text').textContent"),
              "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE2\x82\xAC");
    EXPECT_EQ(test::PageEval(view, "document.images.length"), "6");
    EXPECT_EQ(test::PageEval(view, "Array.from(document.images).map(i => i.naturalWidth).join(',')"),
              "1,1,1,1,1,1");
    EXPECT_EQ(
        test::PageEval(view, "Array.from(document.images).every(i => i.src.startsWith('file:')) ? 'y' : 'n'"),
        "y");
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace nimbo
