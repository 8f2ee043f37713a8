#pragma once

#include <functional>

struct ca_context;

namespace nimbo {

// The new-mail sound of the desktop's sound theme, played without waiting for it. Any
// failure (no sound device, a busy one, no such sound in the theme, event sounds switched
// off) means no sound.
class NewPostSound {
public:
    // What plays an event sound: 1 when playback started. Tests put a recorder here.
    using Player = std::function<int(const char* eventId)>;

    static constexpr const char* kEventId = "message-new-email";

    NewPostSound();
    ~NewPostSound();
    NewPostSound(const NewPostSound&) = delete;
    NewPostSound& operator=(const NewPostSound&) = delete;

    // 1 when the sound has started.
    int Play();

    void SetPlayer(Player player) { player_ = std::move(player); }

    // Plays eventId through the sound theme; the default player.
    int PlayThemeSound(const char* eventId);

private:
    ca_context* context_ = nullptr;
    bool contextFailed_ = false;
    Player player_;
};

}  // namespace nimbo
