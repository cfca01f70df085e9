// The calls list of the sidebar: its rows (running group calls, then the history) and
// the delegate that paints them. Nothing here is a widget per row.

#include "home/calls_tab.h"

#include "home/home_state.h"
#include "home/image_cache.h"
#include "ui/avatar_paint.h"
#include "ui/badge_paint.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace mw {

namespace {

constexpr char16_t kCallMade = 0xE0B2;
constexpr char16_t kCallReceived = 0xE0B5;
constexpr char16_t kCallMissed = 0xE0B4;
constexpr char16_t kCallMissedOutgoing = 0xE0E4;

const QColor kGroupBlue = QColor::fromRgba(0xFF5B8DEF);
const QColor kAnswered = QColor::fromRgba(0xFF1F9D6B);
// Dark enough to read as text on the light panel.
const QColor kOrange = QColor::fromRgba(0xFFC96A00);
const QColor kRed = QColor::fromRgba(0xFFD93838);

// The last entry of `list` whose id is `id`.
ContactPtr lastWithId(const QList<ContactPtr> &list, const QString &id)
{
    for (auto it = list.crbegin(); it != list.crend(); ++it)
        if ((*it)->id == id)
            return *it;
    return nullptr;
}

QString titleOf(const CallHistoryEntry &e)
{
    if (e.isGroup())
        return e.groupName.value_or(QStringLiteral("Grupo"));
    return e.otherName.value_or(QStringLiteral("Contato"));
}

QString runningLine(const ActiveCall &c)
{
    return QString::number(c.participants.size()) + QStringLiteral(" na chamada de ")
           + (c.video ? QStringLiteral("vídeo") : QStringLiteral("voz"));
}

} // namespace

QString fmtDur(int seconds)
{
    seconds = qMax(0, seconds);
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    if (seconds < 3600) {
        QString text = QString::number(seconds / 60) + QStringLiteral(" min");
        if (seconds % 60 != 0)
            text += u' ' + QString::number(seconds % 60) + QStringLiteral(" s");
        return text;
    }
    return QString::number(seconds / 3600) + QStringLiteral(" h ") + QString::number(seconds % 3600 / 60)
           + QStringLiteral(" min");
}

CallStatus callStatus(const CallHistoryEntry &e, const QString &me)
{
    const bool mine = e.startedBy && *e.startedBy == me;
    CallStatus s;
    if (e.isGroup()) {
        s.text = e.iJoined ? QStringLiteral("Você participou") : QStringLiteral("Você não entrou");
        s.icon = icons::group;
        s.color = kGroupBlue;
        s.text += QStringLiteral(" • ") + QString::number(e.participantCount) + QStringLiteral(" pessoa")
                  + (e.participantCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" • ")
                  + fmtDur(e.durationSeconds);
    } else if (e.answeredAt) {
        s.text = mine ? QStringLiteral("Realizada") : QStringLiteral("Recebida");
        s.icon = mine ? kCallMade : kCallReceived;
        s.color = kAnswered;
        s.text += QStringLiteral(" • ") + fmtDur(e.durationSeconds);
    } else if (e.endReason && *e.endReason == QLatin1String("declined")) {
        s.text = mine ? QStringLiteral("Recusada") : QStringLiteral("Você recusou");
        s.icon = mine ? kCallMissedOutgoing : kCallMissed;
        s.color = kOrange;
    } else {
        s.text = mine ? QStringLiteral("Sem resposta") : QStringLiteral("Perdida");
        s.icon = mine ? kCallMissedOutgoing : kCallMissed;
        s.color = kRed;
    }
    return s;
}

// --- the rows ---

CallsListModel::CallsListModel(HomeState *state, QObject *parent) : QAbstractListModel(parent), m_state(state) {}

void CallsListModel::refresh()
{
    const HomeState &s = *m_state;
    QList<CallsRow> rows;
    QList<CallsRow> running;
    for (const ContactPtr &g : s.groups) {
        // One row per running call of a group this person is in, in the sidebar's order.
        const auto it = s.activeCalls.constFind(g->id);
        if (it == s.activeCalls.cend())
            continue;
        CallsRow r;
        r.kind = CallsRow::running;
        r.text = g->name;
        r.call = *it;
        r.target = g;
        running.append(r);
    }
    if (!running.isEmpty()) {
        rows.append(CallsRow{CallsRow::heading, QStringLiteral("EM ANDAMENTO"), {}, {}, {}});
        rows += running;
    }
    QList<CallsRow> recent;
    for (const CallHistoryEntry &e : s.callHistory) {
        if (e.isGroup() && !e.endedAt)
            continue; // still running: it is in the section above
        CallsRow r;
        r.kind = CallsRow::history;
        r.text = titleOf(e);
        r.entry = e;
        r.target = e.isGroup() ? lastWithId(s.groups, e.conversationId)
                               : lastWithId(s.people, e.otherUserId.value_or(QString()));
        recent.append(r);
    }
    if (!recent.isEmpty()) {
        rows.append(CallsRow{CallsRow::heading, QStringLiteral("RECENTES"), {}, {}, {}});
        rows += recent;
    }
    if (rows.isEmpty())
        rows.append(CallsRow{CallsRow::hint, QStringLiteral("Suas chamadas aparecerão aqui."), {}, {}, {}});
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int CallsListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

Qt::ItemFlags CallsListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return Qt::NoItemFlags;
    const auto kind = m_rows.at(index.row()).kind;
    // Headings and the hint are read, not walked to.
    if (kind == CallsRow::heading || kind == CallsRow::hint)
        return Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QString CallsListModel::buttonText(int r) const
{
    if (r < 0 || r >= m_rows.size())
        return {};
    const CallsRow &row = m_rows.at(r);
    if (row.kind == CallsRow::running)
        return QStringLiteral("Entrar");
    if (row.kind != CallsRow::history || !row.target)
        return {};
    if (row.entry.isGroup())
        return QStringLiteral("Entrar na chamada do grupo");
    return row.entry.video ? QStringLiteral("Ligar com vídeo") : QStringLiteral("Ligar");
}

QVariant CallsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const CallsRow &r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return r.text;
    case Qt::AccessibleTextRole: {
        // What a screen reader says: "Ana, Perdida, 14:02, Ctrl+Enter: Ligar".
        QStringList parts{r.text};
        if (r.kind == CallsRow::running)
            parts << runningLine(r.call) << QStringLiteral("Enter: Entrar");
        else if (r.kind == CallsRow::history) {
            parts << callStatus(r.entry, m_state->userId()).text << HomeState::fmtStamp(r.entry.startedAt);
            const QString button = buttonText(index.row());
            if (!button.isEmpty())
                parts << QStringLiteral("Ctrl+Enter: ") + button;
        }
        return parts.join(QStringLiteral(", "));
    }
    case KindRole: return int(r.kind);
    case ButtonRole: return buttonText(index.row());
    default: return {};
    }
}

// --- painting ---

CallsDelegate::CallsDelegate(HomeState *state, QObject *parent) : QStyledItemDelegate(parent), m_state(state) {}

QSize CallsDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    switch (CallsRow::Kind(index.data(CallsListModel::KindRole).toInt())) {
    case CallsRow::heading: return {option.rect.width(), kHeadingHeight};
    case CallsRow::running: return {option.rect.width(), kRunningHeight};
    case CallsRow::history: return {option.rect.width(), kHistoryHeight};
    case CallsRow::hint: return {option.rect.width(), 80};
    }
    return {option.rect.width(), kHistoryHeight};
}

QRect CallsDelegate::buttonRect(const QRect &row, CallsRow::Kind kind)
{
    if (kind == CallsRow::running) {
        const int w = 74, h = 30;
        return {row.right() - 16 - w, row.center().y() - h / 2, w, h};
    }
    const int d = 36;
    return {row.right() - 16 - d, row.center().y() - d / 2, d, d};
}

void CallsDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = static_cast<const CallsListModel *>(index.model());
    const CallsRow &row = model->row(index.row());
    const HomeState &s = *m_state;
    const QRect r = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);

    if (row.kind == CallsRow::heading) {
        p->setFont(Theme::font(11, QFont::Bold));
        p->setPen(s.muted());
        p->drawText(QRect(r.left() + 22, r.top(), r.width() - 44, r.height()), Qt::AlignLeft | Qt::AlignBottom,
                    row.text);
        p->restore();
        return;
    }
    if (row.kind == CallsRow::hint) {
        p->setFont(Theme::font(13));
        p->setPen(s.muted());
        p->drawText(r.adjusted(20, 0, -20, 0), Qt::AlignCenter | Qt::TextWordWrap, row.text);
        p->restore();
        return;
    }

    const QRectF card = QRectF(r).adjusted(8, 2, -8, -2);
    if (option.state & QStyle::State_MouseOver) {
        QPainterPath path;
        path.addRoundedRect(card, 12, 12);
        QColor hover = s.fg();
        hover.setAlpha(12);
        p->fillPath(path, hover);
    }
    const QAbstractItemView *view = qobject_cast<const QAbstractItemView *>(option.widget);
    if (view && view->hasFocus() && view->currentIndex() == index) {
        p->setPen(QPen(s.accent, 2));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(card.adjusted(1, 1, -1, -1), 12, 12);
    }

    const QString button = model->buttonText(index.row());
    const QRect b = buttonRect(r, row.kind);
    const qreal right = button.isEmpty() ? r.right() - 16 : b.left() - 10;
    const int size = row.kind == CallsRow::running ? 40 : 44;
    const QRectF av(r.left() + 18, r.top() + (r.height() - size) / 2.0, size, size);
    const qreal textLeft = av.right() + 12;
    const qreal room = qMax<qreal>(0, right - textLeft);

    if (row.kind == CallsRow::running) {
        const ContactPtr &g = row.target;
        paintAvatar(*p, av, g->initial, g->color, ImageCache::instance()->get(Picture::remote(g->avatarUrl), size),
                    true, std::nullopt);
        const QFont nameFont = Theme::font(14, QFont::DemiBold);
        p->setFont(nameFont);
        p->setPen(s.fg());
        p->drawText(QRectF(textLeft, r.top() + 10, room, 20), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetricsF(nameFont).elidedText(g->name, Qt::ElideRight, room));
        const QFont small = Theme::font(12);
        p->setFont(small);
        p->setPen(kAnswered);
        p->drawText(QRectF(textLeft, r.top() + 32, room, 18), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetricsF(small).elidedText(runningLine(row.call), Qt::ElideRight, room));
        // The "Entrar" pill in the accent colour.
        p->setPen(Qt::NoPen);
        p->setBrush(s.accent);
        p->drawRoundedRect(b, b.height() / 2.0, b.height() / 2.0);
        p->setPen(contrastOn(s.accent));
        p->setFont(Theme::font(13, QFont::DemiBold));
        p->drawText(b, Qt::AlignCenter, button);
        p->restore();
        return;
    }

    const CallHistoryEntry &e = row.entry;
    const std::optional<QString> picture = e.isGroup() ? e.groupAvatar : e.otherAvatar;
    paintAvatar(*p, av, initialOf(row.text), colorFor(e.conversationId),
                ImageCache::instance()->get(Picture::remote(picture), size), e.isGroup() && !picture, std::nullopt);

    const QFont nameFont = Theme::font(14, QFont::DemiBold);
    const QFontMetricsF nameFm(nameFont);
    const bool badge = !e.isGroup() && e.otherBadge;
    const qreal badgeSize = 15;
    const QString name =
        nameFm.elidedText(row.text, Qt::ElideRight, qMax<qreal>(0, room - (badge ? badgeSize + 4 : 0)));
    p->setFont(nameFont);
    p->setPen(s.fg());
    const QRectF nameRect(textLeft, r.top() + 8, nameFm.horizontalAdvance(name) + 1, 20);
    p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, name);
    if (badge)
        paintVerifiedBadge(*p,
                           QRectF(nameRect.right() + 4, nameRect.center().y() - badgeSize / 2, badgeSize, badgeSize),
                           *e.otherBadge);

    const CallStatus st = callStatus(e, s.userId());
    p->setFont(Theme::iconFont(16));
    p->setPen(st.color);
    p->drawText(QRectF(textLeft, r.top() + 29, 18, 18), Qt::AlignCenter, Theme::glyph(st.icon));
    const QFont small = Theme::font(12);
    p->setFont(small);
    p->drawText(QRectF(textLeft + 22, r.top() + 29, qMax<qreal>(0, room - 22), 18), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(small).elidedText(st.text, Qt::ElideRight, qMax<qreal>(0, room - 22)));
    p->setPen(s.muted());
    p->drawText(QRectF(textLeft, r.top() + 49, room, 17), Qt::AlignLeft | Qt::AlignVCenter,
                HomeState::fmtStamp(e.startedAt));

    if (!button.isEmpty()) {
        const bool hot = (option.state & QStyle::State_MouseOver) && view
                         && b.contains(view->viewport()->mapFromGlobal(QCursor::pos()));
        QColor fill = s.accent;
        fill.setAlpha(hot ? 60 : 30);
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawEllipse(b);
        p->setPen(s.fg());
        p->setFont(Theme::iconFont(20));
        const char16_t icon = e.isGroup() ? icons::call : (e.video ? icons::videocam : icons::call);
        p->drawText(b, Qt::AlignCenter, Theme::glyph(icon));
    }
    p->restore();
}

bool CallsDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    auto *me = static_cast<QMouseEvent *>(event);
    if (me->button() != Qt::LeftButton)
        return false;
    const auto *calls = static_cast<const CallsListModel *>(model);
    const CallsRow &row = calls->row(index.row());
    if (row.kind != CallsRow::running && row.kind != CallsRow::history)
        return true;
    const QPoint at = me->position().toPoint();
    if (!calls->buttonText(index.row()).isEmpty() && buttonRect(option.rect, row.kind).contains(at))
        emit pressed(index.row(), true);
    else if (option.rect.adjusted(8, 2, -8, -2).contains(at))
        emit pressed(index.row(), false);
    return true;
}

bool CallsDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                              const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const auto *calls = static_cast<const CallsListModel *>(index.model());
    const QString tip = calls->buttonText(index.row());
    const auto kind = calls->row(index.row()).kind;
    if (!tip.isEmpty() && buttonRect(option.rect, kind).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), tip, view->viewport(), buttonRect(option.rect, kind));
        return true;
    }
    QToolTip::hideText();
    return true;
}

} // namespace mw
