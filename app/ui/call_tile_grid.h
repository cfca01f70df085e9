#pragma once

// The tiles of a group call, painted: one per person, in a grid that fills the area. A
// tile shows the person's picture while their camera is on, otherwise a round avatar;
// its name chip carries a crossed-out microphone when they are muted, and a person whose
// connection is not up yet carries a "conectando..." chip with a turning arc.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>

class QTimer;

namespace mw {

struct CallTile {
    QString key; // whose tile (a user id)
    QString label; // "Você" or the person's name
    QColor color; // avatar background
    QPixmap picture; // the person's picture, or null
    std::function<QImage()> frame; // the latest video frame while the camera shows, else empty
    bool mirrored = false; // the own camera
    bool muted = false;
    bool connecting = false;
    // Network mark: 0 unknown (not drawn), 1 poor, 2 fair, 3 good; details on hover.
    int quality = 0;
    QString qualityDetails;
};

// Columns for the number of tiles: 1 alone, 2 with up to four tiles, 3 beyond.
int callGridColumns(int tiles);
// Where each of `count` tiles goes in `area`: the grid's cells with 12-pixel gaps, each
// cell's shape the area's share clamped to a width-to-height ratio of 0.5 to 3.0.
QList<QRectF> callGridCells(const QRectF &area, int count);

class CallTileGrid : public QWidget {
    Q_OBJECT
public:
    explicit CallTileGrid(QWidget *parent = nullptr);
    void setTiles(QList<CallTile> tiles);
    const QList<CallTile> &tiles() const { return m_tiles; }
    QList<QRectF> cells() const { return callGridCells(QRectF(rect()), int(m_tiles.size())); }

protected:
    void paintEvent(QPaintEvent *) override;
    bool event(QEvent *e) override; // tooltips of the network marks

private:
    QRectF qualityMark(const QRectF &cell) const;
    void paintTile(QPainter &p, const QRectF &r, const CallTile &t);
    QList<CallTile> m_tiles;
    QTimer *m_spin;
    int m_angle = 0;
};

// The network mark: three rising bars, as many lit as the level (1 red, 2 amber, 3 green).
void paintQualityBars(QPainter &p, const QRectF &r, int level);

} // namespace mw
