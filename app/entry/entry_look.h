#pragma once

// Colours of the entry screens that the shared palette has no role for: the
// diagonal backdrop behind the card and the banners. Everything else comes
// straight from Theme::palette().

#include <QColor>

namespace mw {

struct Palette;

struct EntryLook {
    QColor gradientStart; // top left of the window
    QColor gradientEnd; // bottom right
    QColor cloud; // the faint clouds on the backdrop
    QColor noticeFill, noticeText;
    QColor errorFill, errorText;
    QColor segmentSelected, onSegmentSelected, onSegment, segmentBorder;
};

EntryLook entryLook(const Palette &p);

// Material Icons code points the entry screens use beyond the shared set.
namespace entryIcons {
inline constexpr char16_t cloud = 0xE2BD;
inline constexpr char16_t drafts = 0xE151; // opened envelope
inline constexpr char16_t cancel = 0xE5C9; // round cross
} // namespace entryIcons

} // namespace mw
