// The look of the main screen: base colours of the light and dark looks and
// the dialog that changes the four chosen colours.

#include "home/home_state.h"

#include "ui/badge_paint.h"
#include "home/home.h"
#include "ui/theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace mw {

namespace {

// Opaque ARGB values, shown in this order. The four colours that the reset button restores are all
// in this table, so each row has a swatch to ring after a reset; a changed default needs an entry
// here to keep that.
const QRgb kSwatches[] = {0xFF238BE8, 0xFF64D8F5, 0xFF9B7BFF, 0xFF2EB89A, 0xFFE879B9, 0xFFFF9F43,
                          0xFF4D7CFE, 0xFF172746, 0xFF25334A, 0xFFE8F4FF, 0xFFF0E9FF, 0xFFE4F8F0,
                          0xFFFFEAF4, 0xFFFFF0DF, 0xFF101827, 0xFF17152B, 0xFF10251F, 0xFF291A2C};

// Diameter and gap in pixels, a pitch of 35. Layout, drawing and hit testing all compute from
// these two, so they stay in step when a value changes.
constexpr int kSwatch = 27;
constexpr int kGap = 8;

// The 18 swatches, wrapped onto as many lines as the width needs.
class SwatchRow : public QWidget {
public:
    // The colours are copied at construction, so the ring does not move by itself after a click;
    // the dialog shows a new choice by building new rows.
    SwatchRow(QColor current, QColor ring, QColor edge, std::function<void(QColor)> choose, QWidget *parent)
        : QWidget(parent), m_current(current), m_ring(ring), m_edge(edge), m_choose(std::move(choose))
    {
        setObjectName(QStringLiteral("swatches"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setCursor(Qt::PointingHandCursor);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        // The last swatch of a line needs no gap after it, hence the gap added to the width. For w
        // = 315, 323 / 35 gives 9 per line, the 18 swatches take 2 lines, and the height is 54 + 8
        // + 4 = 66. qMax keeps a very narrow width from causing a division by zero below.
        const int perLine = qMax(1, (w + kGap) / (kSwatch + kGap));
        const int lines = (int(std::size(kSwatches)) + perLine - 1) / perLine;
        return lines * kSwatch + (lines - 1) * kGap + 4;
    }
    QSize sizeHint() const override { return {9 * (kSwatch + kGap), heightForWidth(9 * (kSwatch + kGap))}; }
    QRectF swatchRect(int i) const
    {
        const int perLine = qMax(1, (width() + kGap) / (kSwatch + kGap));
        return QRectF(2 + (i % perLine) * (kSwatch + kGap), 2 + (i / perLine) * (kSwatch + kGap), kSwatch, kSwatch);
    }
    // Index of the swatch marked as the current colour, or -1.
    int marked() const
    {
        // The comparison is exact, alpha included, so a colour that is merely close leaves the row
        // without a ring.
        for (int i = 0; i < int(std::size(kSwatches)); ++i)
            if (QColor::fromRgba(kSwatches[i]) == m_current)
                return i;
        return -1;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int mark = marked();
        for (int i = 0; i < int(std::size(kSwatches)); ++i) {
            const QRectF r = swatchRect(i);
            p.setBrush(QColor::fromRgba(kSwatches[i]));
            const qreal width = i == mark ? 2.5 : 1.0;
            p.setPen(QPen(i == mark ? m_ring : m_edge, width));
            // Shrinking by half the pen width keeps the outline inside the 27-pixel square, so the
            // thicker ring does not reach into the gap.
            p.drawEllipse(r.adjusted(width / 2, width / 2, -width / 2, -width / 2));
        }
    }
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // The bounding square is tested, so the corners outside the circle count as hits, while a
        // release in a gap chooses nothing.
        for (int i = 0; i < int(std::size(kSwatches)); ++i)
            if (swatchRect(i).contains(e->position())) {
                m_choose(QColor::fromRgba(kSwatches[i]));
                return;
            }
    }

private:
    QColor m_current, m_ring, m_edge;
    std::function<void(QColor)> m_choose;
};

// Two bubbles in the chosen colours.
class PalettePreview : public QWidget {
public:
    // Keeps a plain pointer and reads the colours at paint time, so the state must outlive the
    // widget.
    PalettePreview(HomeState *state, QWidget *parent) : QWidget(parent), m_state(state)
    {
        setObjectName(QStringLiteral("palettePreview"));
        setFixedHeight(112);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const HomeState &s = *m_state;
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        p.fillPath(box, s.bg());
        p.setPen(QPen(s.line(), 1));
        p.drawPath(box);
        p.setFont(Theme::font(13));
        auto bubble = [&](const QRectF &r, QColor fill, const QColor &ink, const QString &text) {
            QPainterPath path;
            path.addRoundedRect(r, 15, 15);
            p.fillPath(path, fill);
            p.setPen(ink);
            p.drawText(r, Qt::AlignCenter, text);
        };
        // A copy, so the stored choice stays as it is. In the dark look the bubble is painted at
        // 45 of 255, about 18% opaque, and the dark background shows through behind the light
        // text.
        QColor incoming = s.incomingBubble;
        if (s.dark())
            incoming.setAlpha(45);
        bubble(QRectF(16, 16, 170, 36), incoming, s.fg(), QStringLiteral("Mensagem recebida"));
        // The ink follows the brightness of the fill: dark above 0.55, white otherwise, so a pale
        // choice stays readable.
        const QColor ownInk = luminance(s.outgoingBubble) > 0.55 ? QColor::fromRgba(0xFF202B3C) : QColor(Qt::white);
        // Anchored to the right edge. At the minimum dialog width of 420, less two margins of 24,
        // the preview is 372 wide and this bubble spans x = 216 to 356.
        bubble(QRectF(width() - 16 - 140, 60, 140, 36), s.outgoingBubble, ownInk, QStringLiteral("Sua mensagem"));
    }

private:
    HomeState *m_state;
};

} // namespace

QColor HomeState::fg() const { return homeBase(m_dark).fg; }
QColor HomeState::muted() const { return homeBase(m_dark).muted; }
QColor HomeState::panel() const { return homeBase(m_dark).panel; }
QColor HomeState::line() const { return homeBase(m_dark).line; }

// The row is returned without a parent, and the caller has to give it one. The choose callback is
// moved on into the swatches.
QWidget *HomeState::_paletteColorRow(const QString &label, const QColor &current, std::function<void(QColor)> choose)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("paletteRow"));
    row->setAccessibleName(label);
    auto *col = new QVBoxLayout(row);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(kGap);
    auto *title = new QLabel(label, row);
    title->setFont(Theme::font(13, QFont::Bold));
    col->addWidget(title);
    col->addWidget(new SwatchRow(current, fg(), line(), std::move(choose), row));
    return row;
}

void HomeState::showPaletteSettings()
{
    if (!shown())
        return;
    auto *dialog = new QDialog(m_screen);
    dialog->setObjectName(QStringLiteral("paletteDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Personalizar aparência"));
    dialog->setMinimumWidth(420);
    view.paletteDialog = dialog;
    auto *outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 22, 24, 18);
    outer->setSpacing(14);
    auto *title = new QLabel(QStringLiteral("Personalizar aparência"), dialog);
    title->setFont(Theme::font(18, QFont::Bold));
    outer->addWidget(title);
    auto *content = new QWidget(dialog);
    content->setObjectName(QStringLiteral("paletteContent"));
    auto *contentCol = new QVBoxLayout(content);
    contentCol->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(content, 1);

    // The content is built anew after every choice.
    auto fill = std::make_shared<std::function<void()>>();
    QPointer<QWidget> contentGuard(content);
    QPointer<QDialog> dialogGuard(dialog);
    *fill = [this, contentGuard, dialogGuard, contentCol, fillWeak = std::weak_ptr<std::function<void()>>(fill)] {
        if (!contentGuard || !dialogGuard)
            return;
        dialogGuard->setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }")
                                       .arg(Theme::css(panel()), Theme::css(fg())));
        while (QLayoutItem *item = contentCol->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        auto *prevLabel = new QLabel(QStringLiteral("Prévia"), contentGuard);
        prevLabel->setFont(Theme::font(13, QFont::Bold));
        contentCol->addWidget(prevLabel);
        contentCol->addWidget(new PalettePreview(this, contentGuard));
        auto choose = [this, fillWeak](QColor HomeState::*field) {
            return [this, field, fillWeak](QColor c) {
                this->*field = c;
                rebuild();
                if (auto f = fillWeak.lock())
                    QMetaObject::invokeMethod(
                        this, [f] { (*f)(); }, Qt::QueuedConnection);
            };
        };
        const struct {
            const char *label;
            QColor HomeState::*field;
        } rows[] = {
            {"Bolha das mensagens enviadas", &HomeState::outgoingBubble},
            {"Bolha das mensagens recebidas", &HomeState::incomingBubble},
            {"Cor de destaque", &HomeState::accent},
            {"Fundo do modo noturno", &HomeState::nightBg},
        };
        for (const auto &r : rows) {
            auto *w = _paletteColorRow(QString::fromUtf8(r.label), this->*r.field, choose(r.field));
            w->setParent(contentGuard);
            contentCol->addWidget(w);
        }
    };
    (*fill)();

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *reset = new QPushButton(QStringLiteral("Restaurar padrão"), dialog);
    reset->setObjectName(QStringLiteral("paletteReset"));
    reset->setProperty("mwRole", "text");
    connect(reset, &QPushButton::clicked, this, [this, fill] {
        outgoingBubble = QColor::fromRgba(0xFF238BE8);
        incomingBubble = QColor::fromRgba(0xFFE8F4FF);
        accent = QColor::fromRgba(0xFF64D8F5);
        nightBg = QColor::fromRgba(0xFF101827);
        rebuild();
        (*fill)();
    });
    buttons->addWidget(reset);
    auto *done = new QPushButton(QStringLiteral("Concluir"), dialog);
    done->setObjectName(QStringLiteral("paletteDone"));
    done->setProperty("mwRole", "filled");
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(done);
    outer->addLayout(buttons);
    // The dialog keeps the builder alive.
    connect(dialog, &QObject::destroyed, this, [fill] { *fill = nullptr; });
    dialog->open();
}

} // namespace mw
