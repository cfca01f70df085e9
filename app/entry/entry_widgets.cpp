#include "entry/entry_widgets.h"

#include "entry/entry_look.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mw {

namespace {

// The centre is given as fractions of the backdrop's width and height, so the clouds keep their
// relative places when the window is resized, while size stays fixed in pixels. On a 1000 x 800
// backdrop the first entry is centred at (80, 112) and its 150-pixel box starts at (5, 37).
struct Cloud {
    qreal x, y;
    int size;
};
constexpr Cloud kClouds[] = {{0.08, 0.14, 150}, {0.84, 0.2, 190}, {0.14, 0.84, 210}, {0.88, 0.88, 140}};

void capLines(QLabel *label, int lines) { label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 2); }

} // namespace

EntryBackdrop::EntryBackdrop(int maxCardWidth, QWidget *parent)
    : QWidget(parent), m_scroll(new QScrollArea(this)), m_card(new QFrame), m_cardLayout(nullptr)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);

    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The card scrolls to the focused field by itself; the area is no tab stop of its own.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // The gradient shows through the scroll area: both its viewport and the
    // content must paint nothing of their own.
    m_scroll->viewport()->setObjectName(QStringLiteral("entryViewport"));
    m_scroll->viewport()->setAutoFillBackground(false);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("entryContent"));
    content->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QWidget#entryViewport, QWidget#entryContent { background: transparent; }"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(metrics::spacingXL, metrics::spacingXL, metrics::spacingXL, metrics::spacingXL);
    column->addStretch(1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_card, 100);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    m_scroll->setWidget(content);

    m_card->setObjectName(QStringLiteral("entryCard"));
    m_card->setMaximumWidth(maxCardWidth);
    m_card->setMinimumWidth(qMin(maxCardWidth, 300));
    m_card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    m_cardLayout = new QVBoxLayout(m_card);
    const int pad = metrics::spacingXL + metrics::spacingS;
    m_cardLayout->setContentsMargins(pad, pad, pad, pad);
    m_cardLayout->setSpacing(metrics::spacingM);

    restyle();
    connect(Theme::instance(), &Theme::changed, this, &EntryBackdrop::restyle);
}

void EntryBackdrop::restyle()
{
    const Palette &p = Theme::palette();
    m_card->setStyleSheet(QStringLiteral("QFrame#entryCard { background: %1; border: 1px solid %2;"
                                         " border-radius: %3px; }")
                              .arg(Theme::css(p.card), Theme::css(p.divider))
                              .arg(metrics::cardRadius));
    // The style sheet covers only the card. The gradient and clouds take their colours inside
    // paintEvent(), so they need a repaint to follow the theme.
    update();
}

void EntryBackdrop::paintEvent(QPaintEvent *)
{
    const EntryLook look = entryLook(Theme::palette());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(rect().topLeft(), rect().bottomRight());
    g.setColorAt(0, look.gradientStart);
    g.setColorAt(1, look.gradientEnd);
    p.fillRect(rect(), g);
    p.setPen(look.cloud);
    for (const Cloud &c : kClouds) {
        p.setFont(Theme::iconFont(c.size));
        const QPointF centre(c.x * width(), c.y * height());
        // The box is as wide as the icon font is large and is shifted back by half of that, which
        // puts the glyph's middle on the centre point.
        const QRectF box(centre.x() - c.size / 2.0, centre.y() - c.size / 2.0, c.size, c.size);
        p.drawText(box, Qt::AlignCenter, Theme::glyph(entryIcons::cloud));
    }
}

EntryBanner::EntryBanner(Kind kind, QWidget *parent)
    : QFrame(parent), m_kind(kind), m_icon(new QLabel(this)), m_text(new QLabel(this))
{
    setObjectName(kind == Notice ? QStringLiteral("noticeBanner") : QStringLiteral("errorBanner"));
    m_text->setObjectName(objectName() + QStringLiteral("Text"));
    m_text->setWordWrap(true);
    // Failure texts can come from the service verbatim: never read them as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_icon->setFont(Theme::iconFont(metrics::iconSize));
    m_icon->setText(Theme::glyph(kind == Notice ? entryIcons::drafts : icons::error));
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto *lay = new QHBoxLayout(this);
    lay->setContentsMargins(metrics::spacingM, metrics::spacingM - 2, metrics::spacingM, metrics::spacingM - 2);
    lay->setSpacing(metrics::spacingS + 2);
    lay->addWidget(m_icon, 0, Qt::AlignTop);
    lay->addWidget(m_text, 1);
    restyle();
    connect(Theme::instance(), &Theme::changed, this, &EntryBanner::restyle);
    hide();
}

void EntryBanner::restyle()
{
    const EntryLook look = entryLook(Theme::palette());
    const QColor fill = m_kind == Notice ? look.noticeFill : look.errorFill;
    const QColor fg = m_kind == Notice ? look.noticeText : look.errorText;
    // QLabel derives from QFrame, so a plain QFrame rule would give the icon and the text a fill
    // and rounded corners too. The object name limits it to the banner itself.
    setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }"
                                 "QLabel { color: %4; }")
                      .arg(objectName(), Theme::css(fill))
                      .arg(metrics::inputRadius)
                      .arg(Theme::css(fg)));
}

void EntryBanner::setText(const QString &text)
{
    m_text->setText(text);
    setVisible(!text.isEmpty());
}

QString EntryBanner::text() const { return isVisibleTo(parentWidget()) ? m_text->text() : QString(); }

EntryField::EntryField(const QString &caption, QWidget *parent)
    : QWidget(parent), m_caption(new QLabel(caption, this)), m_edit(new QLineEdit(this)), m_helper(new QLabel(this)),
      m_error(new QLabel(this))
{
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(metrics::spacingXS);
    m_caption->setFont(Theme::font(metrics::fontSmall, QFont::DemiBold));
    m_caption->setProperty("mwRole", "muted");
    m_caption->setBuddy(m_edit);
    lay->addWidget(m_caption);
    lay->addWidget(m_edit);
    for (QLabel *l : {m_helper, m_error}) {
        l->setWordWrap(true);
        l->setTextFormat(Qt::PlainText);
        l->setFont(Theme::font(metrics::fontSmall));
        capLines(l, 2);
        l->hide();
        lay->addWidget(l);
    }
    m_helper->setProperty("mwRole", "muted");
    m_error->setProperty("mwRole", "error");
    m_edit->setAccessibleName(caption);
}

// The accessible name is a copy of the caption, so both are changed together; otherwise a screen
// reader would announce the old one.
void EntryField::setCaption(const QString &caption)
{
    m_caption->setText(caption);
    m_edit->setAccessibleName(caption);
}

QString EntryField::caption() const { return m_caption->text(); }

// Helper and error are independent: setting one leaves the other as it is, so both can be visible,
// the helper above the error.
void EntryField::setHelper(const QString &text)
{
    m_helper->setText(text);
    m_helper->setVisible(!text.isEmpty());
}

void EntryField::setError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

// Puts a layout on the line edit itself, and a widget can hold just one, so this is meant for one
// call per field. The text margin is taken from the size hint now, so the widget needs its final
// size beforehand; the margin stops typed text from running beneath it.
void EntryField::setTrailing(QWidget *w)
{
    auto *lay = new QHBoxLayout(m_edit);
    lay->setContentsMargins(0, 0, metrics::spacingS, 0);
    lay->addStretch(1);
    w->setParent(m_edit);
    lay->addWidget(w, 0, Qt::AlignVCenter);
    m_edit->setTextMargins(0, 0, w->sizeHint().width() + metrics::spacingS, 0);
}

void followTheme(QObject *owner, const std::function<void()> &fn)
{
    fn();
    // With owner as context the connection ends when owner is destroyed, so fn may capture owner
    // or its children by raw pointer. Each call adds another connection.
    QObject::connect(Theme::instance(), &Theme::changed, owner, fn);
}

void styleMainButton(QPushButton *button)
{
    button->setProperty("mwRole", "filled");
    followTheme(button, [button] {
        button->setStyleSheet(QStringLiteral("QPushButton { min-height: 48px; max-height: 48px; border-radius: 24px; }"
                                             "QPushButton[mwBusy=\"true\"]:disabled { background: %1; }")
                                  .arg(Theme::css(Theme::palette().primary)));
    });
}

QWidget *makeEntryBrand(QWidget *parent)
{
    auto *brand = new QWidget(parent);
    brand->setObjectName(QStringLiteral("entryBrand"));
    auto *lay = new QHBoxLayout(brand);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(metrics::spacingS + 2);
    lay->addStretch(1);
    auto *mark = new QLabel(Theme::glyph(icons::chat), brand);
    mark->setObjectName(QStringLiteral("brandMark"));
    mark->setFont(Theme::iconFont(metrics::fontTitle + 14));
    lay->addWidget(mark);
    auto *name = new QLabel(QStringLiteral("Murmelwick"), brand);
    name->setObjectName(QStringLiteral("brandName"));
    name->setFont(Theme::font(metrics::fontTitle + 8, QFont::Bold));
    lay->addWidget(name);
    auto *badge = new QLabel(QStringLiteral("BETA"), brand);
    badge->setObjectName(QStringLiteral("brandBadge"));
    badge->setFont(Theme::font(metrics::fontCaption, QFont::Bold));
    followTheme(brand, [mark, badge] {
        const Palette &p = Theme::palette();
        QColor badgeFill = p.primary;
        // Alpha runs to 255, so the badge fill is about 20 % opaque on dark and 11 % on light.
        badgeFill.setAlpha(p.dark ? 50 : 28);
        mark->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(Theme::css(p.primary)));
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px;"
                                            " padding: 2px 8px; }")
                                 .arg(Theme::css(badgeFill), Theme::css(p.primary)));
    });
    lay->addWidget(badge, 0, Qt::AlignVCenter);
    lay->addStretch(1);
    return brand;
}

} // namespace mw
