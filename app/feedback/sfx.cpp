/*
 * Holds the installed SfxPlayer pointer, null until install(); replacing it deletes nothing.
 */
#include "feedback/sfx.h"

namespace mw {

namespace {
SfxPlayer *g_player = nullptr;
}

SfxPlayer *SfxPlayer::current() { return g_player; }
void SfxPlayer::install(SfxPlayer *player) { g_player = player; }

} // namespace mw
