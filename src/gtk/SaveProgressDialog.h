#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/GlibPtr.h"
#include "views/PostExport.h"

namespace nimbo {

class LocalizedStrings;

// The small window of one running save of a feed's page: the file's name, a bar with the
// images fetched so far ("120 / 5000") and a Cancel button. It does not hold up the rest of
// the program (it is not modal) and closes itself once the page is written or the save was
// cancelled; the close box cancels too. A save that could not write its page stays on view
// with an error sign until closed. A save that ends before the first look is never shown.
class SaveProgressDialog {
public:
    // How often the window looks at its save.
    static constexpr int kPollMs = 100;

    SaveProgressDialog(GtkWindow* parent, LocalizedStrings& strings, std::shared_ptr<PageSave> save);
    ~SaveProgressDialog();
    SaveProgressDialog(const SaveProgressDialog&) = delete;
    SaveProgressDialog& operator=(const SaveProgressDialog&) = delete;

    GtkWidget* Window() const { return window_.get(); }
    const std::shared_ptr<PageSave>& Save() const { return save_; }
    bool Shown() const;
    // The bar's text and the Cancel (later OK) button, as the user sees them.
    std::string ProgressText() const;
    GtkWidget* Button() const { return button_; }

    // The windows open now, oldest first.
    static std::vector<SaveProgressDialog*> Open();

private:
    static gboolean OnPoll(gpointer self);
    static void OnResponse(GtkDialog* dialog, gint response, gpointer self);
    static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    void Update();
    void Close();  // destroys this

    std::shared_ptr<PageSave> save_;
    LocalizedStrings& strings_;
    GObjectPtr<GtkWidget> window_;  // a reference of our own beside the one GTK keeps
    GtkWidget* bar_ = nullptr;
    GtkWidget* button_ = nullptr;
    guint poll_ = 0;
    bool failed_ = false;
};

// From now on every save that starts gets its window over parent (may be null).
void ShowPageSaveProgress(GtkWindow* parent, LocalizedStrings& strings);
// The program is closing: every save ends at once and its window goes; later saves run unseen.
void EndPageSaves();

}  // namespace nimbo
