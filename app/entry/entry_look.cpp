#include "entry/entry_look.h"

#include "ui/theme.h"

namespace mw {

namespace {
QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}
} // namespace

EntryLook entryLook(const Palette &p)
{
    EntryLook l;
    // The backdrop is fixed per theme, brighter blue by day, night blue by night.
    l.gradientStart = p.dark ? QColor::fromRgba(0xFF0E1A33) : QColor::fromRgba(0xFF1E88F0);
    l.gradientEnd = p.dark ? QColor::fromRgba(0xFF172746) : QColor::fromRgba(0xFF0E56C4);
    l.cloud = QColor(255, 255, 255, p.dark ? 14 : 26);
    l.noticeFill = withAlpha(p.success, p.dark ? 40 : 30);
    l.noticeText = p.dark ? p.success : p.success.darker(125);
    l.errorFill = withAlpha(p.error, p.dark ? 40 : 26);
    l.errorText = p.error;
    l.segmentSelected = p.secondaryContainer;
    l.onSegmentSelected = p.onSecondaryContainer;
    l.onSegment = p.text;
    l.segmentBorder = p.outline;
    return l;
}

} // namespace mw
