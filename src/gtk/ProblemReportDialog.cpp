#include "gtk/ProblemReportDialog.h"

#include <string>

#include "foundation/GlibPtr.h"
#include "foundation/Shell.h"
#include "gtk/GtkPtr.h"
#include "gtk/ProgramIcons.h"
#include "report/ProblemReporter.h"
#include "update/MachineId.h"

namespace nimbo {

namespace {

constexpr int kWidthUnits = 428;
constexpr int kHeightUnits = 201;

// A control's rectangle in dialog units, not pixels; Place converts it.
struct Placement {
    int x, y, width, height;
};

// Pixels of dialog units, from the dialog font's average character width and height.
struct DialogUnits {
    // These defaults hold when the font reports no usable size. With them the 428 x 201 dialog
    // becomes 428 * 6 / 4 = 642 by 201 * 13 / 8 = 326 pixels.
    int charWidth = 6;
    int lineHeight = 13;
    // Multiplying before dividing keeps the precision: 10 units at width 6 give 60 / 4 = 15, while
    // 10 / 4 * 6 would give 12.
    int X(int units) const { return units * charWidth / 4; }
    int Y(int units) const { return units * lineHeight / 8; }
};

DialogUnits MeasureUnits(GtkWidget* widget) {
    DialogUnits units;
    PangoContext* context = gtk_widget_get_pango_context(widget);
    PangoFontMetricsPtr metrics(pango_context_get_metrics(context, nullptr, nullptr));
    int charWidth = pango_font_metrics_get_approximate_char_width(metrics.get()) / PANGO_SCALE;
    int lineHeight =
        (pango_font_metrics_get_ascent(metrics.get()) + pango_font_metrics_get_descent(metrics.get())) /
        PANGO_SCALE;
    if (charWidth > 0)
        units.charWidth = charWidth;
    if (lineHeight > 0)
        units.lineHeight = lineHeight;
    return units;
}

void Place(GtkFixed* fixed, GtkWidget* widget, int id, const Placement& at, const DialogUnits& units) {
    // The name is what Control searches for. Id 0 is for widgets nobody looks up, such as the
    // background.
    if (id)
        gtk_widget_set_name(widget, std::to_string(id).c_str());
    gtk_widget_set_size_request(widget, units.X(at.width), units.Y(at.height));
    gtk_fixed_put(fixed, widget, units.X(at.x), units.Y(at.y));
}

void AddStyle(GtkWidget* widget, const char* css) {
    auto provider = GObjectPtr<GtkCssProvider>::Adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// With markup set, the text is parsed as Pango markup, which the clickable links need; literal &
// and < must then arrive already escaped.
GtkWidget* Text(const WideString& text, bool markup, bool grey, bool wrap = true) {
    GtkWidget* label = gtk_label_new(nullptr);
    std::string utf8 = text.Utf8();
    if (markup)
        gtk_label_set_markup(GTK_LABEL(label), utf8.c_str());
    else
        gtk_label_set_text(GTK_LABEL(label), utf8.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    if (wrap) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);  // wrap at the given width, not the text's
    }
    if (grey)
        AddStyle(label, "label { color: #6d6d6d; }");
    return label;
}

GtkWidget* Edit(int limit) {
    GtkWidget* entry = gtk_entry_new();
    // GTK counts this limit in characters, not in bytes of UTF-8.
    gtk_entry_set_max_length(GTK_ENTRY(entry), limit);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), " optional");
    // Enter in the field presses the dialog's default button, which Create makes the send button.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    return entry;
}

// The program icon at a size, else the theme's error icon.
GObjectPtr<GdkPixbuf> ProgramIcon(int iconId, int size) {
    if (auto pixbuf = GObjectPtr<GdkPixbuf>::Adopt(LoadProgramIcon(iconId, size)))
        return pixbuf;
    return GObjectPtr<GdkPixbuf>::Adopt(gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "dialog-error",
                                                                 size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr));
}

GtkWidget* FindNamed(GtkWidget* widget, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0)
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GListPtr children(gtk_container_get_children(GTK_CONTAINER(widget)));
    GtkWidget* found = nullptr;
    for (GList* child = children.get(); child && !found; child = child->next)
        found = FindNamed(GTK_WIDGET(child->data), name);
    return found;
}

}  // namespace

ProblemReportDialog::ProblemReportDialog(const ProblemReportDialogData& data) : data_(data) {}

// A window is left here only if Create was called without a Run after it.
ProblemReportDialog::~ProblemReportDialog() {
    if (window_)
        gtk_widget_destroy(window_);
}

// Null before Create and again after Run, which destroys the window.
GtkWidget* ProblemReportDialog::Control(int id) const {
    return window_ ? FindNamed(window_, std::to_string(id).c_str()) : nullptr;
}

void ProblemReportDialog::Create() {
    window_ = gtk_dialog_new();
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, data_.productName.Utf8().c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GObjectListPtr icons;
    for (int size : {16, 32})
        if (GObjectPtr<GdkPixbuf> icon = ProgramIcon(data_.iconId, size))
            icons.reset(g_list_append(icons.release(), icon.release()));
    gtk_window_set_icon_list(window, icons.get());

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(window_));
    gtk_container_set_border_width(GTK_CONTAINER(content), 0);
    gtk_box_set_spacing(GTK_BOX(content), 0);
    DialogUnits u = MeasureUnits(window_);
    GtkWidget* fixedWidget = gtk_fixed_new();
    GtkFixed* fixed = GTK_FIXED(fixedWidget);
    gtk_widget_set_size_request(fixedWidget, u.X(kWidthUnits), u.Y(kHeightUnits));
    gtk_box_pack_start(GTK_BOX(content), fixedWidget, TRUE, TRUE, 0);

    GtkWidget* background = gtk_event_box_new();
    AddStyle(background, "* { background-color: #ffffff; }");
    Place(fixed, background, 0, {0, 0, 429, 167}, u);

    GtkWidget* icon = gtk_image_new();
    if (GObjectPtr<GdkPixbuf> pixbuf = ProgramIcon(data_.iconId, u.X(20) < u.Y(20) ? u.X(20) : u.Y(20)))
        gtk_image_set_from_pixbuf(GTK_IMAGE(icon), pixbuf.get());
    Place(fixed, icon, kProblemReportIcon, {10, 10, 20, 20}, u);

    GtkWidget* heading = Text(ProblemReportHeading(data_), false, false);
    AddStyle(heading, "label { font-size: larger; color: #1e3287; }");
    Place(fixed, heading, kProblemReportHeading, {40, 12, 370, 14}, u);

    GtkWidget* advice = Text(ProblemReportAdvice(data_, true), true, false);
    g_signal_connect(advice, "activate-link", G_CALLBACK(OnActivateLink), this);
    Place(fixed, advice, kProblemReportAdvice, {40, 35, 370, 26}, u);

    Place(fixed,
          Text(WideString(u"Can you please describe what you were doing when the problem occurred?"), false,
               true, false),
          kProblemReportDescriptionLabel, {40, 74, 370, 8}, u);
    Place(fixed, Edit(kProblemDescriptionLimit), kProblemReportDescription, {40, 86, 370, 14}, u);
    Place(
        fixed,
        Text(WideString(
                 u"Your E-mail address. It will be kept private. Only used to contact you for more details."),
             false, true, false),
        kProblemReportEmailLabel, {40, 107, 370, 8}, u);
    Place(fixed, Edit(kProblemEmailLimit), kProblemReportEmail, {40, 119, 370, 14}, u);

    GtkWidget* note = Text(ProblemReportFileNote(data_, true), true, true);
    g_signal_connect(note, "activate-link", G_CALLBACK(OnActivateLink), this);
    Place(fixed, note, kProblemReportFileNote, {40, 144, 370, 18}, u);

    Place(fixed, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), kProblemReportSeparator, {0, 166, 429, 1}, u);

    GtkWidget* send = gtk_button_new_with_label("Send Problem Report");
    gtk_widget_set_can_default(send, TRUE);
    g_signal_connect(send, "clicked", G_CALLBACK(OnButtonClicked), this);
    Place(fixed, send, kProblemReportSend, {241, 177, 100, 14}, u);
    GtkWidget* dontSend = gtk_button_new_with_label("Don't Send");
    g_signal_connect(dontSend, "clicked", G_CALLBACK(OnButtonClicked), this);
    Place(fixed, dontSend, kProblemReportDontSend, {351, 177, 60, 14}, u);

    gtk_widget_show_all(content);
    gtk_widget_grab_default(send);
    gtk_widget_grab_focus(Control(kProblemReportDescription));
}

int ProblemReportDialog::Run() {
    if (!window_)
        Create();
    int response = gtk_dialog_run(GTK_DIALOG(window_));
    gtk_widget_destroy(window_);
    window_ = nullptr;
    // The close box yields one of GTK's negative response codes, so everything but the send
    // button's 1 becomes 0.
    return response == 1 ? 1 : 0;
}

// Serves both buttons and tells them apart by the widget name Place gave them.
void ProblemReportDialog::OnButtonClicked(GtkButton* button, gpointer self) {
    auto* dialog = static_cast<ProblemReportDialog*>(self);
    bool send =
        g_strcmp0(gtk_widget_get_name(GTK_WIDGET(button)), std::to_string(kProblemReportSend).c_str()) == 0;
    // The entries are read now because Run destroys them as soon as the response below ends its
    // loop. Without sending, the stored texts stay as they were.
    if (send) {
        dialog->description_.AssignUtf8(
            gtk_entry_get_text(GTK_ENTRY(dialog->Control(kProblemReportDescription))));
        dialog->email_.AssignUtf8(gtk_entry_get_text(GTK_ENTRY(dialog->Control(kProblemReportEmail))));
    }
    gtk_dialog_response(GTK_DIALOG(dialog->window_), send ? 1 : 0);
}

gboolean ProblemReportDialog::OnActivateLink(GtkLabel*, gchar* uri, gpointer) {
    WideString target;
    target.AssignUtf8(uri);
    OpenUrl(target.Text());
    // TRUE tells GTK the link has been handled, so its own handler does not open it a second time.
    return TRUE;
}

int GtkProblemReportUi::ShowProblemReportDialog(const ProblemReportDialogData& data, WideString& description,
                                                WideString& email) {
    ProblemReportDialog dialog(data);
    dialog.Create();
    // When the user declines, description and email are left untouched.
    if (!dialog.Run())
        return 0;
    description = dialog.Description();
    email = dialog.Email();
    return 1;
}

int RunProblemReportProcess(int argc, char** argv, MachineIdTextFunction machineId) {
    // Prefers X11 and then accepts any other backend. GDK heeds this only if it is set before GTK
    // is initialised.
    gdk_set_allowed_backends("x11,*");
    // Unlike gtk_init, this returns false without a display instead of ending the process, so the
    // report steps still run with a null ui.
    bool display = gtk_init_check(&argc, &argv);
    GtkProblemReportUi ui;
    if (!machineId)
        machineId = [](int purpose) { return MachineIdText(MachineId(static_cast<uint8_t>(purpose))); };
    return ProcessProblemReport(argc, argv, display ? &ui : nullptr, machineId);
}

}  // namespace nimbo
