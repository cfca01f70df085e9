#include "ui/settings_row.h"

#include "ui/badge_paint.h"
#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>

namespace mw {

namespace {

constexpr int kPadX = 16;
constexpr int kIconBox = 36;
constexpr int kGap = 14;
constexpr int kEndWidth = 56;
constexpr int kMinHeight = 58;
constexpr char16_t kChevron = 0xE5CC;

QFont titleFont() { return Theme::font(14, QFont::DemiBold); }
QFont subtitleFont() { return Theme::font(12); }

} // namespace

SettingsRow::SettingsRow(char16_t icon, const QString &title, const QString &subtitle, End end, QWidget *parent)
    : QAbstractButton(parent), m_icon(icon), m_title(title), m_subtitle(subtitle), m_end(end)
{
    setCursor(end == End::none ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setFocusPolicy(end == End::none ? Qt::NoFocus : Qt::StrongFocus);
    setCheckable(end == End::toggle);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    describe();
}

void SettingsRow::describe()
{
    setText(m_title);
    setAccessibleName(m_title);
    setAccessibleDescription(m_subtitle);
    setToolTip(QString());
}

void SettingsRow::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    describe();
    updateGeometry();
    update();
}

void SettingsRow::setSubtitle(const QString &subtitle)
{
    if (subtitle == m_subtitle)
        return;
    m_subtitle = subtitle;
    describe();
    updateGeometry();
    update();
}

void SettingsRow::setEnd(End end)
{
    if (end == m_end)
        return;
    m_end = end;
    setCheckable(end == End::toggle);
    update();
}

void SettingsRow::setTitleColor(const QColor &c)
{
    m_titleColor = c;
    update();
}
void SettingsRow::setIconColor(const QColor &c)
{
    m_iconColor = c;
    update();
}

void SettingsRow::setInk(const RowInk &ink)
{
    m_ink = ink;
    update();
}

void SettingsRow::setState(bool on)
{
    const QSignalBlocker quiet(this);
    setChecked(on);
}

QRect SettingsRow::textRect(int width) const
{
    const int left = kPadX + kIconBox + kGap;
    const int right = m_end == End::none ? kPadX : kEndWidth + kPadX;
    return QRect(left, 0, qMax(60, width - left - right), 0);
}

int SettingsRow::heightForWidth(int w) const
{
    const QRect t = textRect(w);
    const QFontMetrics tf(titleFont()), sf(subtitleFont());
    int h = tf.height();
    if (!m_subtitle.isEmpty())
        h += 3 + sf.boundingRect(QRect(0, 0, t.width(), 10000), Qt::TextWordWrap, m_subtitle).height();
    return qMax(kMinHeight, h + 22);
}

QSize SettingsRow::sizeHint() const
{
    // A fixed nominal width: the real height comes from heightForWidth once the row is laid out.
    return {480, heightForWidth(480)};
}

void SettingsRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect();
    if (m_end != End::none && (underMouse() || isDown()))
        p.fillRect(r, m_ink.hover);

    // The icon on a faint disc of its own colour.
    const QColor iconInk = m_iconColor.isValid() ? m_iconColor : QColor::fromRgba(0xFF64D8F5);
    const QRectF disc(kPadX, r.center().y() - kIconBox / 2.0 + 0.5, kIconBox, kIconBox);
    QColor soft = iconInk;
    soft.setAlphaF(0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(soft);
    p.drawEllipse(disc);
    p.setFont(Theme::iconFont(20));
    p.setPen(iconInk);
    p.drawText(disc, Qt::AlignCenter, Theme::glyph(m_icon));

    // Title over subtitle, centred as a block.
    const QRect t = textRect(r.width());
    const QFontMetrics tf(titleFont()), sf(subtitleFont());
    const int subH = m_subtitle.isEmpty()
                         ? 0
                         : 3 + sf.boundingRect(QRect(0, 0, t.width(), 10000), Qt::TextWordWrap, m_subtitle).height();
    const int top = r.center().y() - (tf.height() + subH) / 2 + 1;
    p.setFont(titleFont());
    p.setPen(m_titleColor.isValid() ? m_titleColor : m_ink.text);
    p.drawText(QRect(t.left(), top, t.width(), tf.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tf.elidedText(m_title, Qt::ElideRight, t.width()));
    if (!m_subtitle.isEmpty()) {
        p.setFont(subtitleFont());
        p.setPen(m_ink.muted);
        p.drawText(QRect(t.left(), top + tf.height() + 3, t.width(), subH), Qt::AlignLeft | Qt::TextWordWrap,
                   m_subtitle);
    }

    // The end of the row.
    const QRectF end(r.right() - kPadX - kEndWidth, r.top(), kEndWidth, r.height());
    switch (m_end) {
    case End::arrow:
        p.setFont(Theme::iconFont(22));
        p.setPen(m_ink.muted);
        p.drawText(end, Qt::AlignRight | Qt::AlignVCenter, Theme::glyph(kChevron));
        break;
    case End::check:
        p.setFont(Theme::iconFont(22));
        p.setPen(QColor::fromRgba(0xFF32C887));
        p.drawText(end, Qt::AlignRight | Qt::AlignVCenter, Theme::glyph(icons::checkCircle));
        break;
    case End::toggle: {
        const QRectF track(end.right() - 44, end.center().y() - 12, 44, 24);
        QColor fill = isChecked() ? m_ink.accent : m_ink.muted;
        if (!isChecked())
            fill.setAlphaF(0.45);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(track, 12, 12);
        const qreal d = 18;
        const qreal x = isChecked() ? track.right() - 3 - d : track.left() + 3;
        p.setBrush(isChecked() ? contrastOn(m_ink.accent) : QColor(Qt::white));
        p.drawEllipse(QRectF(x, track.top() + 3, d, d));
        break;
    }
    case End::none: break;
    }

    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(m_ink.accent, 2));
        p.drawRoundedRect(QRectF(r).adjusted(2, 2, -2, -2), 10, 10);
    }
}

} // namespace mw
