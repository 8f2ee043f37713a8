#pragma once

// Waiting on the main loop and running page scripts, for the tests on real web views.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace nimbo::test {

// Runs the main loop until done(); the limit only ends a hang, it measures nothing.
template <typename Done>
bool Spin(Done done, int limitMs = 60000) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(limitMs) * 1000;
    while (!done() && g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, FALSE);
        if (!done())
            g_usleep(1000);
    }
    return done();
}

// Runs script as the page's own (main world) script; the result as text.
inline std::string PageEval(WebKitWebView* view, const std::string& script) {
    struct Call {
        bool done = false;
        std::string text;
    } call;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                c->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                c->text = std::string("error: ") + (error ? error->message : "");
            }
            g_clear_error(&error);
            c->done = true;
        },
        &call);
    Spin([&] { return call.done; });
    return call.text;
}

}  // namespace nimbo::test
