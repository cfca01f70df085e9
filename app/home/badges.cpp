// Verification badges beside names, and the dialog that explains them.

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

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

// One badge as a widget of fixed size. It holds the state through a guarded pointer, so a click
// after the state is gone does nothing.
class BadgeView : public QWidget {
public:
    BadgeView(HomeState *state, const QString &kind, qreal size, bool tappable, QWidget *parent = nullptr)
        : QWidget(parent), m_state(state), m_kind(kind), m_tappable(tappable)
    {
        setObjectName(QStringLiteral("verifiedBadge"));
        // A kind that isBadgeKind() rejects leaves a widget of zero size without tooltip or hand
        // cursor, so callers can place the result without testing the kind first.
        if (!isBadgeKind(kind)) {
            setFixedSize(0, 0);
            return;
        }
        // Rounded up so that a fractional size is not cropped: 14.5 gives a square of 15.
        const int s = qCeil(size);
        setFixedSize(s, s);
        setToolTip(kind == QLatin1String("company")
                       ? QStringLiteral("Conta institucional verificada (toque para saber mais)")
                       : QStringLiteral("Conta verificada (toque para saber mais)"));
        setAccessibleName(toolTip());
        if (tappable)
            setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        paintVerifiedBadge(p, QRectF(rect()), m_kind);
    }
    // Accepting the press keeps it from travelling on to the widget behind the badge, which may
    // react to clicks of its own.
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // The returned task is dropped on purpose of its type: a QCoro task starts at once and
        // carries on to its end without an owner.
        if (m_tappable && isBadgeKind(m_kind) && e->button() == Qt::LeftButton && m_state)
            m_state->badgeLegendDialog(m_kind);
    }

private:
    QPointer<HomeState> m_state;
    QString m_kind;
    bool m_tappable;
};

// A one-line name that is cut with an ellipsis when it does not fit.
class ElidedName : public QWidget {
public:
    ElidedName(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
        : QWidget(parent), m_text(text), m_color(color)
    {
        setObjectName(QStringLiteral("nameText"));
        setFont(font);
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    const QString &text() const { return m_text; }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(m_text) + 2, fm.height()};
    }
    QSize minimumSizeHint() const override
    {
        return {QFontMetrics(font()).horizontalAdvance(QStringLiteral("…")) + 2, QFontMetrics(font()).height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(m_color);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
    }

private:
    QString m_text;
    QColor m_color;
};

} // namespace

// The widget comes back without a parent; nameWithBadge() and the legend dialog both assign one
// straight away.
QWidget *HomeState::verifiedBadge(const std::optional<QString> &kind, qreal size, bool tappable)
{
    return new BadgeView(this, kind.value_or(QString()), size, tappable);
}

QWidget *HomeState::nameWithBadge(const QString &name, const std::optional<QString> &kind, const QFont &font,
                                  const QColor &color, qreal badge)
{
    auto *row = new QWidget;
    // Maximum stops the row from growing past its hint, so spare width goes elsewhere and the
    // badge stays next to the end of the name.
    row->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    // The stretch belongs to the name, making it the part that gives way when the row is narrower
    // than its hint.
    h->addWidget(new ElidedName(name, font, color, row), 1);
    // Without a kind the gap is left out too, so a plain name takes up no extra width.
    if (kind) {
        h->addSpacing(4);
        auto *b = verifiedBadge(kind, badge);
        b->setParent(row);
        h->addWidget(b, 0, Qt::AlignVCenter);
    }
    return row;
}

QCoro::Task<> HomeState::badgeLegendDialog(std::optional<QString> highlight)
{
    if (!shown())
        co_return;
    QPointer<QDialog> dialog = new QDialog(m_screen);
    dialog->setObjectName(QStringLiteral("badgeLegend"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("O que significam os selos"));
    dialog->setStyleSheet(
        QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }").arg(Theme::css(panel()), Theme::css(fg())));
    auto *col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 22, 24, 18);
    col->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("O que significam os selos"), dialog);
    title->setObjectName(QStringLiteral("legendTitle"));
    title->setFont(Theme::font(18, QFont::Bold));
    col->addWidget(title);

    auto mutedLabel = [&](const QString &text) {
        auto *l = new QLabel(text, dialog);
        l->setWordWrap(true);
        l->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(muted())));
        return l;
    };
    struct CardText {
        const char *kind, *title, *text;
    };
    const CardText cards[] = {
        {"person", "Conta verificada", "A identidade da pessoa foi confirmada pela equipe do Murmelwick."},
        {"company", "Conta institucional verificada",
         "Empresa, projeto ou organização cuja autenticidade foi confirmada. No lugar do @usuário aparece "
         "\"Conta institucional\"."},
    };
    for (const CardText &c : cards) {
        const QString kind = QString::fromLatin1(c.kind);
        const bool marked = highlight && *highlight == kind;
        auto *card = new QFrame(dialog);
        card->setObjectName(QStringLiteral("legendCard_") + kind);
        card->setProperty("highlighted", marked);
        QColor soft = accent;
        soft.setAlpha(36);
        card->setStyleSheet(
            QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                .arg(card->objectName(), Theme::css(marked ? soft : panel()), Theme::css(marked ? accent : line())));
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        auto *badge = verifiedBadge(kind, 30, false);
        badge->setParent(card);
        row->addWidget(badge, 0, Qt::AlignTop);
        auto *text = new QVBoxLayout;
        auto *t = new QLabel(QString::fromUtf8(c.title), card);
        t->setFont(Theme::font(14, QFont::Bold));
        t->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
        text->addWidget(t);
        auto *m = mutedLabel(QString::fromUtf8(c.text));
        m->setParent(card);
        m->setStyleSheet(m->styleSheet() + QStringLiteral(" border: none; background: transparent;"));
        text->addWidget(m);
        row->addLayout(text, 1);
        col->addWidget(card);
    }
    col->addWidget(mutedLabel(QStringLiteral("O selo confirma autenticidade. Ele não é recomendação nem garantia "
                                             "sobre o conteúdo ou a conduta da conta, e pode ser retirado a "
                                             "qualquer momento.")));
    auto heading = [&](const QString &text) {
        auto *l = new QLabel(text, dialog);
        l->setFont(Theme::font(14, QFont::Bold));
        col->addWidget(l);
    };
    heading(QStringLiteral("Situação de um pedido"));
    struct State {
        const char *chip;
        QRgb color;
        const char *text;
    };
    const State states[] = {
        {"Pendente", 0xFFE9B949, "Recebemos o pedido e ele está em análise."},
        {"Aprovado", 0xFF1F9D6B, "O selo foi concedido."},
        {"Recusado", 0xFFE5484D, "Não conseguimos confirmar as informações. Dá para pedir de novo depois de 7 dias."},
        {"Revogado", 0xFF8A97AB, "O selo foi retirado. Um novo pedido só pode ser feito depois de 30 dias."},
    };
    for (const State &s : states) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *chip = new QLabel(QString::fromUtf8(s.chip), dialog);
        chip->setFont(Theme::font(11, QFont::Bold));
        chip->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 8px; padding: 2px 8px;")
                                .arg(Theme::css(QColor::fromRgba(s.color))));
        row->addWidget(chip, 0, Qt::AlignTop);
        row->addWidget(mutedLabel(QString::fromUtf8(s.text)), 1);
        col->addLayout(row);
    }
    heading(QStringLiteral("Como pedir"));
    col->addWidget(mutedLabel(QStringLiteral("Em Configurações > Verificação. É gratuito e voluntário: o selo não é "
                                             "vendido e ninguém consegue dar um selo a si mesmo.")));
    auto *close = new QPushButton(QStringLiteral("Fechar"), dialog);
    close->setObjectName(QStringLiteral("legendClose"));
    close->setProperty("mwRole", "text");
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    col->addWidget(close, 0, Qt::AlignRight);
    dialog->setMinimumWidth(460);
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
}

} // namespace mw
