#pragma once

// The round controls of the call screens and the incoming-call card: a toggle is
// translucent with a white icon while its function is on and white with a dark icon while
// it is off; hang-up and decline are red, answer is green.

#include <QAbstractButton>
#include <QPainter>

#include "ui/theme.h"

namespace mw {

class RoundCallButton : public QAbstractButton {
public:
    enum class Kind { toggle, red, green };
    static constexpr int kSize = 60;

    RoundCallButton(char16_t glyph, Kind kind, QWidget *parent, int size = kSize)
        : QAbstractButton(parent), m_glyph(glyph), m_kind(kind)
    {
        setFixedSize(size, size);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    void setLook(char16_t glyph, bool off, const QString &tip)
    {
        m_glyph = glyph;
        m_off = off;
        setToolTip(tip);
        setAccessibleName(tip);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = m_kind == Kind::red     ? QColor(0xFFE5484D)
                      : m_kind == Kind::green ? QColor(0xFF2DBE6C)
                      : m_off                 ? QColor(Qt::white)
                                              : QColor(255, 255, 255, 61);
        QColor icon = m_kind == Kind::toggle && m_off ? QColor(0xFF1B2A44) : QColor(Qt::white);
        if (!isEnabled()) {
            fill.setAlphaF(fill.alphaF() * 0.4);
            icon.setAlphaF(0.5);
        } else if (underMouse()) {
            fill = fill.lighter(115);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
        p.setPen(icon);
        p.setFont(Theme::iconFont(width() * 7 / 15));
        p.drawText(rect(), Qt::AlignCenter, Theme::glyph(m_glyph));
    }

private:
    char16_t m_glyph;
    Kind m_kind;
    bool m_off = false;
};

} // namespace mw
