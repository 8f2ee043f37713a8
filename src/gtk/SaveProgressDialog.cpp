/*
 * Shows the progress of a running page save in a small window that polls the save on a main loop
 * timer instead of being notified by it. The constructor builds the window hidden, and the first
 * tick either shows it or, if the save has already ended well, deletes the object. Cancelling only
 * asks the save to stop; a later tick sees the outcome and closes. After a failure polling ends
 * and the object lives until the user closes the window. A list of open dialogs, kept by
 * constructor and destructor, lets shutdown delete those that remain.
 */
#include "gtk/SaveProgressDialog.h"

#include <algorithm>
#include <utility>

#include "foundation/LocalizedStrings.h"
#include "foundation/WideString.h"

namespace nimbo {

namespace {

constexpr int kStringOk = 60;
constexpr int kStringCancel = 61;

// Holds plain pointers without owning them; there is no lock, so dialogs must be created and
// deleted on one thread.
std::vector<SaveProgressDialog*>& OpenDialogs() {
    static std::vector<SaveProgressDialog*> dialogs;
    return dialogs;
}

std::string Utf8(const char16_t* text) {
    return WideString(text ? text : u"").Utf8();
}

// A button label with its mnemonic marker: "Cancel" gives "_Cancel".
std::string ButtonLabel(LocalizedStrings& strings, int id) {
    std::string label = Utf8(strings.LoadResourceString(id));
    // An empty string stays empty, so the button never shows a lone underscore.
    return label.empty() ? label : "_" + label;
}

}  // namespace

SaveProgressDialog::SaveProgressDialog(GtkWindow* parent, LocalizedStrings& strings,
                                       std::shared_ptr<PageSave> save)
    : save_(std::move(save)), strings_(strings) {
    window_ = GObjectPtr<GtkWidget>::RefSink(gtk_dialog_new());
    gtk_window_set_title(GTK_WINDOW(window_.get()),
                         Utf8(strings_.LoadResourceString(kStringSaveTitle)).c_str());
    if (parent)
        gtk_window_set_transient_for(GTK_WINDOW(window_.get()), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window_.get()), TRUE);
    button_ = gtk_dialog_add_button(GTK_DIALOG(window_.get()), ButtonLabel(strings_, kStringCancel).c_str(),
                                    GTK_RESPONSE_CANCEL);
    gtk_window_set_resizable(GTK_WINDOW(window_.get()), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_.get()), 360, -1);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(window_.get()));
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 8);
    GtkWidget* name = gtk_label_new(Utf8(FileNamePart(save_->Path().Text())).c_str());
    gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    gtk_box_pack_start(GTK_BOX(content), name, FALSE, FALSE, 0);
    bar_ = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar_), TRUE);
    gtk_box_pack_start(GTK_BOX(content), bar_, FALSE, FALSE, 0);
    // Shows only the contents; the window itself stays hidden until OnPoll shows it.
    gtk_widget_show_all(content);
    g_signal_connect(window_.get(), "response", G_CALLBACK(OnResponse), this);
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(OnDelete), this);
    Update();
    poll_ = g_timeout_add(kPollMs, OnPoll, this);
    OpenDialogs().push_back(this);
}

SaveProgressDialog::~SaveProgressDialog() {
    std::vector<SaveProgressDialog*>& dialogs = OpenDialogs();
    dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), this), dialogs.end());
    // Zero once a tick has ended the timer itself; removing that source again would name an id
    // that is no longer valid.
    if (poll_)
        g_source_remove(poll_);
    if (window_) {
        // Disconnected before the destroy, so that no handler can reach this half-destroyed
        // object.
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        gtk_widget_destroy(window_.get());
    }  // our reference to it goes with window_, after this
}

bool SaveProgressDialog::Shown() const {
    return window_ && gtk_widget_get_visible(window_.get());
}

std::string SaveProgressDialog::ProgressText() const {
    const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar_));
    return text ? text : "";
}

std::vector<SaveProgressDialog*> SaveProgressDialog::Open() {
    // Returns a copy, which stays valid while dialogs are deleted and drop out of the list.
    return OpenDialogs();
}

gboolean SaveProgressDialog::OnPoll(gpointer self) {
    auto* dialog = static_cast<SaveProgressDialog*>(self);
    PageSave::Outcome outcome = dialog->save_->Current().outcome;
    if (outcome == PageSave::Outcome::Written || outcome == PageSave::Outcome::Cancelled) {
        // Cleared first because Close runs the destructor, which would otherwise remove the source
        // now being dispatched. The dialog must not be touched after Close.
        dialog->poll_ = 0;
        dialog->Close();
        return G_SOURCE_REMOVE;
    }
    dialog->Update();
    if (!dialog->Shown())
        gtk_widget_show(dialog->window_.get());
    if (outcome == PageSave::Outcome::Failed) {
        dialog->poll_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// The close box does what the button does; the window itself stays until the save has ended.
gboolean SaveProgressDialog::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    OnResponse(nullptr, GTK_RESPONSE_DELETE_EVENT, self);
    // TRUE keeps GTK from destroying the window on its own.
    return TRUE;
}

void SaveProgressDialog::OnResponse(GtkDialog*, gint, gpointer self) {
    auto* dialog = static_cast<SaveProgressDialog*>(self);
    // After a failure the timer stops, so no tick would close the window; it has to happen here.
    if (dialog->failed_) {
        dialog->Close();
        return;
    }
    // The window goes once the save has wound up, which it does at once.
    dialog->save_->Cancel();
    gtk_widget_set_sensitive(dialog->button_, FALSE);
}

void SaveProgressDialog::Update() {
    PageSave::Progress progress = save_->Current();
    // Update runs on every tick; failed_ makes sure that the sign is added and the button
    // relabelled only once.
    if (progress.outcome == PageSave::Outcome::Failed && !failed_) {
        failed_ = true;
        // The page could not be written: an error sign, and the button only closes.
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(window_.get()));
        GtkWidget* sign = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
        gtk_box_pack_start(GTK_BOX(content), sign, FALSE, FALSE, 0);
        gtk_widget_show(sign);
        gtk_button_set_label(GTK_BUTTON(button_), ButtonLabel(strings_, kStringOk).c_str());
        // A cancel may have greyed the button out before the failure showed; without this the
        // window could not be closed with it.
        gtk_widget_set_sensitive(button_, TRUE);
    }
    std::string text;
    double fraction = 0;
    // A negative total leaves the text empty and the bar at 0. With 120 of 5000 the fraction is
    // 0.024; a total of 0 counts as complete and fills the bar, which also avoids dividing by
    // zero.
    if (progress.imagesTotal >= 0) {
        text = std::to_string(progress.imagesDone) + " / " + std::to_string(progress.imagesTotal);
        fraction =
            progress.imagesTotal > 0 ? static_cast<double>(progress.imagesDone) / progress.imagesTotal : 1;
    }
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar_), text.c_str());
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), fraction);
}

void SaveProgressDialog::Close() {
    // Requires an object made with new, and callers must return without using it again.
    delete this;
}

void ShowPageSaveProgress(GtkWindow* parent, LocalizedStrings& strings) {
    // The watcher keeps parent and a reference to strings, so both must stay valid until
    // EndPageSaves clears it.
    SetPageSaveWatcher([parent, &strings](std::shared_ptr<PageSave> save) {
        // Owned by its window's life: it deletes itself when it closes, or at EndPageSaves.
        new SaveProgressDialog(parent, strings, std::move(save));
    });
}

void EndPageSaves() {
    // The watcher goes first, so that no save starting from here on can open another window. The
    // loop then deletes the dialogs directly, without waiting for their next tick.
    SetPageSaveWatcher(nullptr);
    CancelPageSaves();
    for (SaveProgressDialog* dialog : SaveProgressDialog::Open())
        delete dialog;
}

}  // namespace nimbo
