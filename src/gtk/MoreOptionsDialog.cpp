/*
 * Shows the "more options" settings as a modal GTK dialog built from a bundled UI resource, with a
 * MoreOptions model behind it. ShowMoreOptions creates the dialog, and Create must succeed before
 * Run has a window to show. Create fills the controls from the model and only then connects the
 * signal handlers. While the dialog is open, a change of storage location goes to the model at
 * once, whereas the entries stay in their widgets until OK copies them over. The model is told of
 * the result in either case, and then the window is destroyed.
 */
#include "gtk/MoreOptionsDialog.h"

#include <gio/gio.h>
#include <pango/pango.h>

#include <mutex>
#include <string>

#include "foundation/FileSystem.h"
#include "foundation/GlibPtr.h"
#include "foundation/ModuleInfo.h"
#include "gtk/GtkPtr.h"

extern "C" GResource* nimbo_resources_get_resource(void);

namespace nimbo {

namespace {

constexpr const char* kDialogResource = "/nimbo/res/MoreOptions.ui";
constexpr const char16_t* kProgramName = u"Nimbo RSS Reader";
// The dialog's size in dialog units.
constexpr int kDialogWidthUnits = 392;
constexpr int kDialogHeightUnits = 257;
// Used when the theme names no link colour.
constexpr const char* kFallbackLinkCss = "button:link, button:link label { color: rgb(0, 102, 204); }";

// Controls whose caption comes from the model's ControlText. A new control with translated text
// has to be listed here, or it keeps the text of the UI file.
constexpr int kControlsWithText[] = {
    kMoreOptionsGroup,       kMoreOptionsLocal,     kMoreOptionsDropbox,       kMoreOptionsWebDav,
    kMoreOptionsPathLabel,   kMoreOptionsBrowse,    kMoreOptionsAuthorize,     kMoreOptionsConfirm,
    kMoreOptionsServerLabel, kMoreOptionsUserLabel, kMoreOptionsPasswordLabel, kMoreOptionsUpdates,
    kMoreOptionsOk,          kMoreOptionsCancel,    kMoreOptionsLastCheck,
};

// Controls that ApplyEnabling greys out or enables by asking the model. Each id must exist in the
// UI file, because the lookup result is used there without a null check.
constexpr int kSwitchedControls[] = {
    kMoreOptionsPath,    kMoreOptionsBrowse, kMoreOptionsAuthorize, kMoreOptionsCode,
    kMoreOptionsConfirm, kMoreOptionsServer, kMoreOptionsUser,      kMoreOptionsPassword,
};

std::string ProgramTitleUtf8() {
    return VersionTitle(kProgramName).Utf8();
}

}  // namespace

void RegisterShellResources() {
    static std::once_flag once;
    // Repeated calls are harmless: the body runs once per process, even when several threads
    // arrive together.
    std::call_once(once, [] {
        // Referencing the bundle keeps it in the link; the generated constructor may have
        // registered it already.
        GResource* bundle = nimbo_resources_get_resource();
        // The lookup serves only as a test of whether the bundle is registered, so its size and
        // flags outputs are left null.
        if (!g_resources_get_info(kDialogResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
            g_resources_register(bundle);
    });
}

MoreOptionsDialog::MoreOptionsDialog(MoreOptions& model, GtkWindow* parent)
    : model_(model), parent_(parent) {}

// Destroys the window only when Run has not already done so; Run clears window_ after its own
// destroy. A toplevel needs this explicit call, since releasing the builder's reference alone
// would not close it.
MoreOptionsDialog::~MoreOptionsDialog() {
    if (window_)
        gtk_widget_destroy(window_);
    // builder_ lets go of its objects after the window is gone
}

// Finds a widget by its numeric id, which the UI file carries as a decimal string: id 12 is looked
// up as "12". The pointer is borrowed from the builder. The result is null without a loaded
// builder, for an unknown id, or for an object that is not a widget.
GtkWidget* MoreOptionsDialog::Control(int id) const {
    if (!builder_)
        return nullptr;
    GObject* object = gtk_builder_get_object(builder_.get(), std::to_string(id).c_str());
    return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

bool MoreOptionsDialog::Create() {
    RegisterShellResources();
    GErrorPtr error;
    builder_ = GObjectPtr<GtkBuilder>::Adopt(gtk_builder_new());
    if (!gtk_builder_add_from_resource(builder_.get(), kDialogResource, OutPtr(error))) {
        // Dropping the half-loaded builder makes later Control calls return null instead of
        // searching it.
        builder_.reset();
        return false;
    }
    window_ = Control(kMoreOptionsDialogId);
    if (!window_)
        return false;

    gtk_window_set_title(GTK_WINDOW(window_), ProgramTitleUtf8().c_str());
    if (parent_) {
        gtk_window_set_transient_for(GTK_WINDOW(window_), parent_);
        if (GdkPixbuf* icon = gtk_window_get_icon(parent_))
            gtk_window_set_icon(GTK_WINDOW(window_), icon);
    }

    // Dialog units become pixels through the font's metrics.
    PangoContext* context = gtk_widget_get_pango_context(window_);
    PangoFontMetricsPtr metrics(pango_context_get_metrics(context, nullptr, nullptr));
    // Pango measures in units of 1/PANGO_SCALE pixel, so the metrics are scaled down to whole
    // pixels first.
    int charWidth = pango_font_metrics_get_approximate_char_width(metrics.get()) / PANGO_SCALE;
    int lineHeight =
        (pango_font_metrics_get_ascent(metrics.get()) + pango_font_metrics_get_descent(metrics.get())) /
        PANGO_SCALE;
    // A horizontal unit is a quarter of the character width and a vertical one an eighth of the
    // line height. With 7 by 16 pixels the size is 392 * 7 / 4 = 686 by 257 * 16 / 8 = 514.
    // Multiplying first matters, as 7 / 4 alone would truncate to 1. Without usable metrics no
    // default size is set here.
    if (charWidth > 0 && lineHeight > 0)
        gtk_window_set_default_size(GTK_WINDOW(window_), kDialogWidthUnits * charWidth / 4,
                                    kDialogHeightUnits * lineHeight / 8);

    model_.OnInit();
    FillControls();
    StyleLink();

    // Connected after FillControls, so that selecting the initial radio button does not reach
    // OnRadioToggled and change the model.
    for (int id : {kMoreOptionsLocal, kMoreOptionsDropbox, kMoreOptionsWebDav})
        g_signal_connect(Control(id), "toggled", G_CALLBACK(OnRadioToggled), this);
    g_signal_connect(Control(kMoreOptionsAuthorize), "activate-link", G_CALLBACK(OnActivateLink), this);
    for (int id : {kMoreOptionsConfirm, kMoreOptionsBrowse})
        g_signal_connect(Control(id), "clicked", G_CALLBACK(OnButtonClicked), this);
    // The handlers missed the initial selection, so the enabled states have to be set once by
    // hand.
    ApplyEnabling();
    return true;
}

// Picks the setter by widget type. Radio, check and link buttons all derive from GtkButton and end
// in the last branch. A null widget matches no branch and is ignored.
void MoreOptionsDialog::SetText(int id, const WideString& text) {
    GtkWidget* widget = Control(id);
    std::string utf8 = text.Utf8();
    if (GTK_IS_ENTRY(widget))
        gtk_entry_set_text(GTK_ENTRY(widget), utf8.c_str());
    else if (GTK_IS_LABEL(widget))
        gtk_label_set_text(GTK_LABEL(widget), utf8.c_str());
    else if (GTK_IS_FRAME(widget))
        gtk_frame_set_label(GTK_FRAME(widget), utf8.c_str());
    else if (GTK_IS_BUTTON(widget))
        gtk_button_set_label(GTK_BUTTON(widget), utf8.c_str());
}

WideString MoreOptionsDialog::EditText(int id) const {
    WideString text;
    if (GtkWidget* widget = Control(id); GTK_IS_ENTRY(widget))
        text.AssignUtf8(gtk_entry_get_text(GTK_ENTRY(widget)));
    return text;
}

void MoreOptionsDialog::FillControls() {
    for (int id : kControlsWithText)
        SetText(id, model_.ControlText(id));
    const MoreOptions::Controls& controls = model_.controls;
    // Any location other than Dropbox or WebDAV selects the local radio button.
    int radio = controls.location == SettingsLocation::Dropbox  ? kMoreOptionsDropbox
                : controls.location == SettingsLocation::WebDav ? kMoreOptionsWebDav
                                                                : kMoreOptionsLocal;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Control(radio)), TRUE);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Control(kMoreOptionsUpdates)), controls.checkUpdates);
    SetText(kMoreOptionsPath, controls.path);
    SetText(kMoreOptionsServer, controls.server);
    SetText(kMoreOptionsUser, controls.user);
    SetText(kMoreOptionsPassword, controls.password);
    SetText(kMoreOptionsCode, controls.code);
}

void MoreOptionsDialog::StyleLink() {
    GtkWidget* link = Control(kMoreOptionsAuthorize);
    GtkStyleContext* style = gtk_widget_get_style_context(link);
    GdkRGBA colour;
    std::string css;
    // Only the existence of the colour counts here; its value is not used.
    if (!gtk_style_context_lookup_color(style, "link_color", &colour))
        css += kFallbackLinkCss;
    // A disabled link must not look like one that can be followed.
    std::string grey = "rgb(139, 142, 143)";
    if (gtk_style_context_lookup_color(style, "insensitive_fg_color", &colour)) {
        GCharPtr text(gdk_rgba_to_string(&colour));
        grey = text.get();
    }
    // Comes after the link rule and is always added, whether or not the theme supplied a grey.
    css += "button:disabled, button:disabled label { color: " + grey + "; }";
    auto provider = GObjectPtr<GtkCssProvider>::Adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // A provider added to a style context applies to that widget alone, not to its children, so
    // the label inside the button needs it as well.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(link)))
        gtk_style_context_add_provider(gtk_widget_get_style_context(label),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void MoreOptionsDialog::ApplyEnabling() {
    for (int id : kSwitchedControls)
        gtk_widget_set_sensitive(Control(id), model_.IsEnabled(id));
}

// Copies the entries and the update check box into the model. The location is not read here,
// because OnRadioToggled has already passed each change on. Must run while the widgets still
// exist.
void MoreOptionsDialog::ReadEdits() {
    MoreOptions::Controls& controls = model_.controls;
    controls.path = EditText(kMoreOptionsPath);
    controls.code = EditText(kMoreOptionsCode);
    controls.server = EditText(kMoreOptionsServer);
    controls.user = EditText(kMoreOptionsUser);
    controls.password = EditText(kMoreOptionsPassword);
    controls.checkUpdates = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Control(kMoreOptionsUpdates)));
}

// GTK emits "toggled" for both radio buttons of a switch, so one choice arrives twice and only the
// newly active button is handled.
void MoreOptionsDialog::OnRadioToggled(GtkToggleButton* button, gpointer self) {
    if (!gtk_toggle_button_get_active(button))
        return;  // the radio that lost the selection; the other one reports
    auto* dialog = static_cast<MoreOptionsDialog*>(self);
    GtkWidget* widget = GTK_WIDGET(button);
    SettingsLocation location = widget == dialog->Control(kMoreOptionsDropbox)  ? SettingsLocation::Dropbox
                                : widget == dialog->Control(kMoreOptionsWebDav) ? SettingsLocation::WebDav
                                                                                : SettingsLocation::Local;
    if (dialog->model_.SelectLocation(location)) {
        // The account was read only now that WebDAV is chosen.
        dialog->SetText(kMoreOptionsUser, dialog->model_.controls.user);
        dialog->SetText(kMoreOptionsPassword, dialog->model_.controls.password);
    }
    // Follows SelectLocation, so that the model is asked about the new location and not the
    // previous one.
    dialog->ApplyEnabling();
}

gboolean MoreOptionsDialog::OnActivateLink(GtkLinkButton*, gpointer self) {
    static_cast<MoreOptionsDialog*>(self)->OnAuthorize();
    return TRUE;  // the page comes from the model, not from the button's own uri
}

// Shared by two buttons: whatever is not Confirm counts as Browse, so connecting a third button
// needs a branch of its own.
void MoreOptionsDialog::OnButtonClicked(GtkButton* button, gpointer self) {
    auto* dialog = static_cast<MoreOptionsDialog*>(self);
    if (GTK_WIDGET(button) == dialog->Control(kMoreOptionsConfirm))
        dialog->OnConfirm();
    else
        dialog->OnBrowse();
}

void MoreOptionsDialog::OnAuthorize() {
    model_.OpenAuthorizePage();
}

// Takes only the code from its entry, as the model needs it before OK; the other entries stay
// unread. A nonzero result gives an information box, zero a warning.
void MoreOptionsDialog::OnConfirm() {
    model_.controls.code = EditText(kMoreOptionsCode);
    int result = model_.Confirm();
    ShowMessage(MoreOptions::ConfirmMessageId(result), result ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING);
}

// Blocks until the box is answered. The text goes through "%s" so that a percent sign in a message
// is not taken as a format.
void MoreOptionsDialog::ShowMessage(int stringId, GtkMessageType type) {
    WideString message = model_.StringText(stringId);
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                            message.Utf8().c_str());
    // Message boxes of this kind carry their icon beside the text.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_new_from_icon_name(
        type == GTK_MESSAGE_INFO ? "dialog-information" : "dialog-warning", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
    // GTK 3 widgets start hidden, so the image has to be shown itself.
    gtk_widget_show(image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string title = WideString(kProgramName).Utf8();
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// Puts the chosen folder into the path entry only. The model receives it through ReadEdits, so
// cancelling the options dialog afterwards discards it.
void MoreOptionsDialog::OnBrowse() {
    WideString title = model_.StringText(kStringSelectFolder);
    WideString ok = model_.StringText(MoreOptions::StringIdOf(kMoreOptionsOk));
    WideString cancel = model_.StringText(MoreOptions::StringIdOf(kMoreOptionsCancel));
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        title.Utf8().c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        cancel.Utf8().c_str(), GTK_RESPONSE_CANCEL, ok.Utf8().c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    // The result is wanted as a file system path, which a remote location may not have.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    WideString start = EditText(kMoreOptionsPath);
    // An empty or vanished folder is not passed on, leaving the chooser at its own starting place.
    if (!start.IsEmpty() && FolderExists(start.Text()))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), NativePath(start.Text()).c_str());
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (GCharPtr folder{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))}) {
            WideString chosen;
            chosen.AssignUtf8(folder.get());
            SetText(kMoreOptionsPath, chosen);
        }
    }
    gtk_widget_destroy(chooser);
}

// Returns 1 for OK and 0 for every other response, including Escape and the close box. It works
// once per Create: the window is gone afterwards, and a second call returns 0.
int MoreOptionsDialog::Run() {
    if (!window_)
        return 0;
    int response = gtk_dialog_run(GTK_DIALOG(window_));
    int result = response == GTK_RESPONSE_OK ? 1 : 0;
    if (result)
        ReadEdits();
    // Called on cancel too, and after ReadEdits, so that on OK the model closes with the new
    // values in place.
    model_.OnClosing(result);
    gtk_widget_destroy(window_);
    window_ = nullptr;
    return result;
}

// Returns 0 both for a cancelled dialog and for one that could not be created. onModal may be
// empty; it is called with true and then false around Run, and not at all when creation fails.
int ShowMoreOptions(GtkWindow* parent, MoreOptions& model, const std::function<void(bool)>& onModal) {
    MoreOptionsDialog dialog(model, parent);
    if (!dialog.Create())
        return 0;
    if (onModal)
        onModal(true);
    int result = dialog.Run();
    if (onModal)
        onModal(false);
    return result;
}

// The qualified name is required: inside the class, the member of the same name hides the free
// function.
int GtkMoreOptionsPresenter::ShowMoreOptions(MoreOptions& model) {
    return nimbo::ShowMoreOptions(parent_, model, onModal_);
}

}  // namespace nimbo
