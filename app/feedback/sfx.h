#pragma once

// The program's sound effects and the one seam through which the main screen
// plays them. The sound service installs itself as the player; until then
// (and in tests) effects are silent.

namespace mw {

enum class Sfx { message, notification, presence, callEnd, callIncoming, ringback };

class SfxPlayer {
public:
    virtual ~SfxPlayer() = default;
    // `volume` is 0 to 1. Never fails.
    virtual void play(Sfx effect, double volume) = 0;
    virtual void stop(Sfx effect) = 0;

    // The installed player, or none.
    static SfxPlayer *current();
    // Not owned; pass nullptr to remove.
    static void install(SfxPlayer *player);
};

} // namespace mw
