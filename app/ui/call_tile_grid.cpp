#include "ui/call_tile_grid.h"

#include "ui/avatar_paint.h"
#include "ui/theme.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace mw {

namespace {
constexpr qreal kGap = 12;
constexpr char16_t kMicOff = 0xE02B;

void drawCover(QPainter &p, const QRectF &target, const QImage &frame, bool mirrored)
{
    const QSizeF scaled = QSizeF(frame.size()).scaled(target.size(), Qt::KeepAspectRatioByExpanding);
    QRectF r(QPointF(0, 0), scaled);
    r.moveCenter(target.center());
    p.save();
    p.setClipRect(target, Qt::IntersectClip);
    if (mirrored) {
        p.translate(target.center().x() * 2, 0);
        p.scale(-1, 1);
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, frame);
    p.restore();
}
} // namespace

int callGridColumns(int tiles) { return tiles <= 1 ? 1 : tiles <= 4 ? 2 : 3; }

QList<QRectF> callGridCells(const QRectF &area, int count)
{
    QList<QRectF> out;
    if (count <= 0 || area.isEmpty())
        return out;
    const int cols = callGridColumns(count);
    const int rows = (count + cols - 1) / cols;
    const qreal shareW = (area.width() - (cols - 1) * kGap) / cols;
    const qreal shareH = (area.height() - (rows - 1) * kGap) / rows;
    const qreal ratio = std::clamp(shareW / std::max<qreal>(shareH, 1), 0.5, 3.0);
    // A clamped shape is kept inside the share (there is no scrolling): the cell shrinks.
    const qreal cellH = std::min(shareH, shareW / ratio);
    const qreal cellW = cellH * ratio;
    // A clamped shape leaves room over: the grid sits in the middle of the area.
    const qreal gridH = rows * cellH + (rows - 1) * kGap;
    const qreal top = area.top() + std::max<qreal>(0, (area.height() - gridH) / 2);
    for (int i = 0; i < count; ++i) {
        const int r = i / cols, c = i % cols;
        // A last row that is not full is centred too.
        const int inRow = r == rows - 1 ? count - r * cols : cols;
        const qreal rowW = inRow * cellW + (inRow - 1) * kGap;
        const qreal left = area.left() + (area.width() - rowW) / 2;
        out.append(QRectF(left + c * (cellW + kGap), top + r * (cellH + kGap), cellW, cellH));
    }
    return out;
}

void paintQualityBars(QPainter &p, const QRectF &r, int level)
{
    const QColor lit = level >= 3 ? QColor(0xFF2DBE6C) : level == 2 ? QColor(0xFFFFC857) : QColor(0xFFFF6B6B);
    const qreal w = r.width() / 4;
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        const qreal h = r.height() * (i + 1) / 3.0;
        p.setBrush(i < level ? lit : QColor(255, 255, 255, 70));
        p.drawRoundedRect(QRectF(r.left() + i * w * 1.5, r.bottom() - h, w, h), 1, 1);
    }
    p.restore();
}

CallTileGrid::CallTileGrid(QWidget *parent) : QWidget(parent), m_spin(new QTimer(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_spin->setInterval(60);
    connect(m_spin, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void CallTileGrid::setTiles(QList<CallTile> tiles)
{
    m_tiles = std::move(tiles);
    const bool spinning = std::any_of(m_tiles.begin(), m_tiles.end(), [](const CallTile &t) { return t.connecting; });
    if (spinning && !m_spin->isActive())
        m_spin->start();
    else if (!spinning)
        m_spin->stop();
    update();
}

QRectF CallTileGrid::qualityMark(const QRectF &cell) const
{
    return QRectF(cell.right() - 12 - 20, cell.bottom() - 12 - 16, 20, 16);
}

bool CallTileGrid::event(QEvent *e)
{
    if (e->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(e);
        const QList<QRectF> rects = cells();
        for (int i = 0; i < rects.size(); ++i) {
            const CallTile &t = m_tiles.at(i);
            if (t.quality > 0 && qualityMark(rects.at(i)).adjusted(-4, -4, 4, 4).contains(help->pos())) {
                QToolTip::showText(help->globalPos(), t.qualityDetails, this);
                return true;
            }
        }
        QToolTip::hideText();
        e->ignore();
        return true;
    }
    return QWidget::event(e);
}

void CallTileGrid::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QList<QRectF> rects = cells();
    for (int i = 0; i < rects.size(); ++i)
        paintTile(p, rects.at(i), m_tiles.at(i));
}

void CallTileGrid::paintTile(QPainter &p, const QRectF &r, const CallTile &t)
{
    QPainterPath shape;
    shape.addRoundedRect(r, 16, 16);
    p.save();
    p.setClipPath(shape);
    p.fillRect(r, QColor(255, 255, 255, 20));
    const QImage frame = t.frame ? t.frame() : QImage();
    if (!frame.isNull()) {
        drawCover(p, r, frame, t.mirrored);
    } else {
        const qreal radius = std::clamp(std::min(r.width(), r.height()) * 0.2, 26.0, 64.0);
        const QRectF circle(r.center().x() - radius, r.center().y() - radius, radius * 2, radius * 2);
        if (!t.picture.isNull()) {
            paintAvatar(p, circle, QString(), t.color, t.picture, false, std::nullopt);
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(t.color);
            p.drawEllipse(circle);
            QFont f = Theme::font(int(radius * 0.8), QFont::Bold);
            p.setFont(f);
            p.setPen(QColor(0xFF344966));
            p.drawText(circle, Qt::AlignCenter, initialOf(t.label));
        }
    }

    // Name chip, bottom left, with the muted badge.
    QFont nameFont = Theme::font(13, QFont::DemiBold);
    const QFontMetricsF fm(nameFont);
    const qreal chipH = 28;
    const qreal textW = std::min(fm.horizontalAdvance(t.label), r.width() - 80);
    const qreal chipW = textW + 20 + (t.muted ? 26 : 0);
    const QRectF chip(r.left() + 10, r.bottom() - 10 - chipH, chipW, chipH);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawRoundedRect(chip, chipH / 2, chipH / 2);
    p.setFont(nameFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(chip.left() + 10, chip.top(), textW, chipH), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(t.label, Qt::ElideRight, textW));
    if (t.muted) {
        const QRectF badge(chip.right() - 24, chip.top() + 4, 20, 20);
        p.setBrush(QColor(0xFFE5484D));
        p.drawEllipse(badge);
        p.setFont(Theme::iconFont(13));
        p.setPen(Qt::white);
        p.drawText(badge, Qt::AlignCenter, Theme::glyph(kMicOff));
    }

    if (t.connecting) {
        QFont f = Theme::font(12);
        const QString text = QStringLiteral("conectando...");
        const qreal w = QFontMetricsF(f).horizontalAdvance(text) + 38;
        const QRectF c(r.right() - 10 - w, r.top() + 10, w, 26);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        p.drawRoundedRect(c, 13, 13);
        const QRectF arc(c.left() + 9, c.top() + 7, 12, 12);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(arc, -m_angle * 16, 270 * 16);
        p.setFont(f);
        p.drawText(QRectF(c.left() + 28, c.top(), w - 34, c.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    if (t.quality > 0)
        paintQualityBars(p, qualityMark(r), t.quality);
    p.restore();
}

} // namespace mw
