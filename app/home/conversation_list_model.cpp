#include "home/conversation_list_model.h"

#include "home/avatar.h"
#include "ui/badge_paint.h"
#include "home/home_state.h"
#include "home/image_cache.h"
#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace mw {

ConversationListModel::ConversationListModel(HomeState *state, QObject *parent)
    : QAbstractListModel(parent), m_state(state)
{
}

int ConversationListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children, so a valid parent has none to report.
    return parent.isValid() ? 0 : int(m_rows.size());
}

// Returns null for a row out of range, including the -1 of an invalid index. data() and paint()
// rely on this instead of checking bounds themselves.
ContactPtr ConversationListModel::entryAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

// What a screen reader says for a row: "Ana, 14:02, Olá, 2 não lidas".
QString ConversationListModel::spokenRow(const Contact &c)
{
    QStringList parts{c.name};
    if (!c.stamp.isEmpty())
        parts << c.stamp;
    // Typing replaces the preview here, in data() and in paint(); the three should stay in step so
    // that what is spoken matches what is drawn.
    const QString preview = c.typing ? QStringLiteral("digitando...") : c.preview;
    if (!preview.isEmpty())
        parts << preview;
    // Singular and plural need separate wording; a count of zero adds nothing.
    if (c.unread == 1)
        parts << QStringLiteral("1 não lida");
    else if (c.unread > 1)
        parts << QStringLiteral("%1 não lidas").arg(c.unread);
    return parts.join(QStringLiteral(", "));
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    const ContactPtr c = entryAt(index.row());
    if (!c)
        return {};
    switch (role) {
    case Qt::DisplayRole: return c->name;
    case Qt::AccessibleTextRole: return spokenRow(*c);
    case PreviewRole: return c->typing ? QStringLiteral("digitando...") : c->preview;
    case StampRole: return c->stamp;
    case UnreadRole: return c->unread;
    case TypingRole: return c->typing;
    case IdRole: return c->id;
    default: return {};
    }
}

void ConversationListModel::refresh()
{
    QList<ContactPtr> next = m_state->visibleEntries();
    const bool sameSet = next.size() == m_rows.size() && std::is_permutation(next.begin(), next.end(), m_rows.begin());
    if (!sameSet) {
        beginResetModel();
        m_rows = std::move(next);
        endResetModel();
        return;
    }
    if (next != m_rows) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList before = persistentIndexList();
        QModelIndexList after;
        after.reserve(before.size());
        for (const QModelIndex &i : before)
            after.append(index(int(next.indexOf(m_rows.value(i.row()))), i.column()));
        m_rows = std::move(next);
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
}

ConversationDelegate::ConversationDelegate(HomeState *state, QObject *parent)
    : QStyledItemDelegate(parent), m_state(state)
{
}

QSize ConversationDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return {option.rect.width(), kRowHeight};
}

void ConversationDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = static_cast<const ConversationListModel *>(index.model());
    const ContactPtr c = model->entryAt(index.row());
    if (!c)
        return;
    const HomeState &s = *m_state;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    const bool open = !s.all().isEmpty() && s.person() == c && s.tab != QLatin1String("Contatos");
    const QRectF card = QRectF(r).adjusted(8, 2, -8, -2);
    if (open) {
        QPainterPath path;
        path.addRoundedRect(card, 12, 12);
        painter->fillPath(path, s.selectedBg());
    } else if (option.state & QStyle::State_MouseOver) {
        QPainterPath path;
        path.addRoundedRect(card, 12, 12);
        QColor hover = s.fg();
        hover.setAlpha(12);
        painter->fillPath(path, hover);
    }

    constexpr int size = 42;
    const QRectF av(r.left() + 18, r.top() + (r.height() - size) / 2.0, size, size);
    const Picture pic = Picture::remote(c->avatarUrl);
    paintAvatar(*painter, av, c->initial, c->color, ImageCache::instance()->get(pic, size), c->isGroup,
                c->online ? std::optional<QColor>(presenceColor(c->status)) : std::nullopt);

    const qreal textLeft = av.right() + 12;
    const qreal right = r.right() - 18;

    // Right column: time label over the unread badge.
    QFont small = Theme::font(11);
    painter->setFont(small);
    const QFontMetricsF smallFm(small);
    const qreal stampW = c->stamp.isEmpty() ? 0 : smallFm.horizontalAdvance(c->stamp);
    painter->setPen(c->unread > 0 ? readableOn(s.accent, open ? s.selectedBg() : s.panel()) : s.muted());
    painter->drawText(QRectF(right - stampW, r.top() + 13, stampW + 1, 16), Qt::AlignRight | Qt::AlignVCenter,
                      c->stamp);
    qreal badgeW = 0;
    if (c->unread > 0) {
        const QString n = c->unread > 999 ? QStringLiteral("999+") : QString::number(c->unread);
        QFont bold = Theme::font(11, QFont::Bold);
        const qreal w = qMax<qreal>(20, QFontMetricsF(bold).horizontalAdvance(n) + 12);
        const QRectF pill(right - w, r.top() + 34, w, 20);
        painter->setPen(Qt::NoPen);
        painter->setBrush(s.accent);
        painter->drawRoundedRect(pill, 10, 10);
        painter->setFont(bold);
        painter->setPen(s.accent.lightnessF() > 0.55 ? QColor::fromRgba(0xFF172746) : QColor(Qt::white));
        painter->drawText(pill, Qt::AlignCenter, n);
        badgeW = w + 8;
    }

    // Name with its badge, then the preview.
    const QFont nameFont = Theme::font(14, QFont::DemiBold);
    const QFontMetricsF nameFm(nameFont);
    const bool hasKind = c->verifiedKind.has_value();
    const qreal badgeSize = 15;
    const qreal nameRoom = right - stampW - 8 - textLeft - (hasKind ? badgeSize + 4 : 0);
    const QString name = nameFm.elidedText(c->name, Qt::ElideRight, qMax<qreal>(0, nameRoom));
    painter->setFont(nameFont);
    painter->setPen(s.fg());
    const QRectF nameRect(textLeft, r.top() + 11, nameFm.horizontalAdvance(name) + 1, 20);
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, name);
    if (hasKind)
        paintVerifiedBadge(*painter,
                           QRectF(nameRect.right() + 4, nameRect.center().y() - badgeSize / 2, badgeSize, badgeSize),
                           *c->verifiedKind);

    QFont previewFont = Theme::font(13);
    previewFont.setItalic(c->typing);
    painter->setFont(previewFont);
    painter->setPen(c->typing ? s.accent : s.muted());
    const QString text = c->typing ? QStringLiteral("digitando...") : c->preview;
    const qreal previewRoom = right - badgeW - textLeft;
    painter->drawText(QRectF(textLeft, r.top() + 34, qMax<qreal>(0, previewRoom), 20), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetricsF(previewFont)
                          .elidedText(QString(text).replace(u'\n', u' '), Qt::ElideRight, qMax<qreal>(0, previewRoom)));
    painter->restore();
}

} // namespace mw
