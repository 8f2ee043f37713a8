#include "gtk/NewPostSound.h"

#include <canberra.h>
#include <gtk/gtk.h>

#include <string>

#include "foundation/GlibPtr.h"

namespace nimbo {

namespace {

// Runs on the sound system's own thread once playback ends or fails; nothing waits for it.
void OnPlayed(ca_context*, uint32_t, int, void*) {}

// The desktop's choices: whether event sounds play at all, and from which theme.
bool EventSoundsEnabled(std::string& themeName) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return true;
    gboolean enabled = TRUE;
    gchar* rawTheme = nullptr;  // g_object_get takes varargs: no owner goes through them
    g_object_get(settings, "gtk-enable-event-sounds", &enabled, "gtk-sound-theme-name", &rawTheme, nullptr);
    GCharPtr theme(rawTheme);
    if (theme)
        themeName = theme.get();
    return enabled != FALSE;
}

}  // namespace

NewPostSound::NewPostSound() {
    // Capturing this is sound because the class cannot be copied or moved.
    player_ = [this](const char* eventId) { return PlayThemeSound(eventId); };
}

NewPostSound::~NewPostSound() {
    if (context_)
        ca_context_destroy(context_);
}

int NewPostSound::Play() {
    return player_ ? player_(kEventId) : 0;
}

int NewPostSound::PlayThemeSound(const char* eventId) {
    std::string themeName;
    if (!EventSoundsEnabled(themeName))
        return 0;
    if (!context_ && !contextFailed_) {
        if (ca_context_create(&context_) != CA_SUCCESS) {
            context_ = nullptr;
            contextFailed_ = true;  // no sound system: stop asking
        } else {
            ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Nimbo RSS Reader",
                                    CA_PROP_APPLICATION_ID, "nimbo", nullptr);
        }
    }
    if (!context_)
        return 0;

    ca_proplist* rawProps = nullptr;
    if (ca_proplist_create(&rawProps) != CA_SUCCESS)
        return 0;
    CPtr<ca_proplist, ca_proplist_destroy> owned(rawProps);
    ca_proplist* props = owned.get();
    ca_proplist_sets(props, CA_PROP_EVENT_ID, eventId);
    ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "New posts");
    ca_proplist_sets(props, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
    if (!themeName.empty())
        ca_proplist_sets(props, CA_PROP_CANBERRA_XDG_THEME_NAME, themeName.c_str());
    int result = ca_context_play_full(context_, 0, props, &OnPlayed, nullptr);
    return result == CA_SUCCESS ? 1 : 0;
}

}  // namespace nimbo
