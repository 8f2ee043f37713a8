#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/MoreOptions.h"
#include "foundation/GlibPtr.h"

namespace nimbo {

// Makes the program's compiled-in resource bundle (the .ui files among it) visible to GIO;
// safe to call any number of times.
void RegisterShellResources();

// The window of the More Options dialog, built from /nimbo/res/MoreOptions.ui. The widgets
// mirror the model: the radios select the location and switch the enabled controls, the
// edits are read back when a command or OK needs them.
class MoreOptionsDialog {
public:
    MoreOptionsDialog(MoreOptions& model, GtkWindow* parent);
    ~MoreOptionsDialog();
    MoreOptionsDialog(const MoreOptionsDialog&) = delete;
    MoreOptionsDialog& operator=(const MoreOptionsDialog&) = delete;

    // Builds and fills the window (not shown yet); false when the dialog file cannot be
    // loaded.
    bool Create();
    // Shows the window modally until OK (1), Cancel, Escape or the close box (0), applies the
    // result to the options and destroys the window.
    int Run();

    GtkWidget* Window() const { return window_; }
    // The widget of a control id of the dialog, or nullptr.
    GtkWidget* Control(int id) const;

    // The commands, as the buttons run them.
    void OnAuthorize();
    void OnConfirm();
    void OnBrowse();

private:
    void FillControls();
    void ApplyEnabling();
    void ReadEdits();
    void SetText(int id, const WideString& text);
    WideString EditText(int id) const;
    void ShowMessage(int stringId, GtkMessageType type);
    void StyleLink();

    static void OnRadioToggled(GtkToggleButton* button, gpointer self);
    static gboolean OnActivateLink(GtkLinkButton* button, gpointer self);
    static void OnButtonClicked(GtkButton* button, gpointer self);

    MoreOptions& model_;
    GtkWindow* parent_;
    GObjectPtr<GtkBuilder> builder_;
    GtkWidget* window_ = nullptr;
};

// Runs the dialog over the main window. The main window stops handling its keys while the
// dialog is up: onModal(true) before it opens, onModal(false) after it closed. 1 for OK.
int ShowMoreOptions(GtkWindow* parent, MoreOptions& model, const std::function<void(bool)>& onModal = {});

// The shell's side of the seam the page command calls.
class GtkMoreOptionsPresenter : public MoreOptionsPresenter {
public:
    GtkMoreOptionsPresenter(GtkWindow* parent, std::function<void(bool)> onModal = {})
        : parent_(parent), onModal_(std::move(onModal)) {}
    int ShowMoreOptions(MoreOptions& model) override;

private:
    GtkWindow* parent_;
    std::function<void(bool)> onModal_;
};

}  // namespace nimbo
