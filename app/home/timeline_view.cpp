#include "home/timeline_view.h"

#include "home/attachments.h"
#include "home/emoji_panel.h"
#include "ui/bubble_paint.h"
#include "ui/message_paint.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>

namespace mw {

namespace {

constexpr int kPadH = 12, kPadV = 8, kGap = 4, kRowMargin = 3, kSide = 16;
constexpr int kQuoteBar = 3, kQuotePad = 6;
constexpr int kBottomH = 16, kIcon = 14, kArrow = 18;
constexpr int kAttachH = 48;
constexpr char16_t kForwardIcon = 0xE154, kHistoryIcon = 0xE889, kArrowIcon = 0xE5CF, kBlockIcon = 0xE14B,
                   kFileIcon = 0xE24D, kOpenIcon = 0xE89E;

// Permille of the message's file moved so far (up first), -1 when none moves.
int transferShare(const TimelineLook &look, const QString &id)
{
    const int up = look.uploadProgress ? look.uploadProgress(id) : -1;
    if (up >= 0)
        return up;
    return look.downloadProgress ? look.downloadProgress(id) : -1;
}

// The chip's icon: the kind's own, a PDF or archive mark by the name, else a document.
char16_t kindIcon(const Attachment &a)
{
    switch (a.kind) {
    case AttachKind::image: return 0xE3F4;
    case AttachKind::video: return 0xE02C;
    case AttachKind::audio: return 0xE3A1;
    case AttachKind::file: break;
    }
    const QString name = a.name.toLower();
    if (name.endsWith(QLatin1String(".pdf")))
        return 0xE415;
    if (name.endsWith(QLatin1String(".zip")) || name.endsWith(QLatin1String(".rar"))
        || name.endsWith(QLatin1String(".7z")))
        return 0xE149;
    return kFileIcon;
}

QFont bodyFont() { return textFont(metrics::fontBody); }
QFont boldFont(int px) { return textFont(px, QFont::Bold); }
QFont italicFont(int px)
{
    QFont f = textFont(px);
    f.setItalic(true);
    return f;
}
QFont smallFont() { return Theme::font(metrics::fontCaption); }

// Lays the text out in lines of at most `width`; returns the widest line.
int layoutText(QTextLayout &layout, int width)
{
    QTextOption opt;
    // Breaks at words where it can and inside a word where it must, so a long unbroken string such
    // as a web address can't run out of the bubble.
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    qreal y = 0, widest = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the height and natural width are read, since it decides
        // how much text the line takes. Each line then starts where the one before it ended.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    // Rounded up, because a box even a fraction of a pixel narrower than the text could cut it or
    // make it wrap again.
    return int(std::ceil(widest));
}

// The snippet in at most two lines of `width`, the second cut with an ellipsis.
QString twoLines(const QString &text, const QFontMetrics &fm, int width)
{
    // Wraps the text once to see where the lines break. Text of one or two lines comes back
    // unchanged.
    QTextLayout l(text, textFont(metrics::fontSmall));
    layoutText(l, width);
    if (l.lineCount() <= 2)
        return text;
    const QTextLine first = l.lineAt(0);
    const QString head = text.mid(first.textStart(), first.textLength());
    // The first line is kept as wrapped, and everything after it is squeezed into one elided line.
    // simplified() turns line breaks in the remainder into spaces; a break left there would make a
    // third line. A snippet that wraps into five lines thus becomes its first line plus one ending
    // in an ellipsis.
    return head + fm.elidedText(text.mid(first.textLength()).simplified(), Qt::ElideRight, width);
}

QString shownText(const Message &m) { return m.deleted ? QStringLiteral("Mensagem apagada") : m.text; }

} // namespace

// --- model ---

void TimelineModel::setContent(const QList<Message> *list, QVector<TimelineItem> items)
{
    // The list is kept as a pointer, not copied, so it must outlive its use here or be replaced by
    // another setContent. The reset makes the views drop what they knew of the old rows.
    beginResetModel();
    m_list = list;
    m_items = std::move(items);
    endResetModel();
}

const Message *TimelineModel::message(int row) const
{
    // Gives nullptr for a row out of range and for a row whose index points at no message. Callers
    // can therefore pass the -1 that rowOf returns when it finds nothing.
    if (!m_list || row < 0 || row >= m_items.size())
        return nullptr;
    const int i = m_items.at(row).index;
    return i >= 0 && i < m_list->size() ? &m_list->at(i) : nullptr;
}

int TimelineModel::rowOf(const QString &messageId) const
{
    for (int r = m_items.size() - 1; r >= 0; --r) {
        const auto &it = m_items.at(r);
        if ((it.kind == TimelineItem::bubble || it.kind == TimelineItem::blockedRow
             || it.kind == TimelineItem::systemChip)
            && message(r) && message(r)->id == messageId)
            return r;
    }
    return -1;
}

void TimelineModel::touch(const QString &messageId)
{
    // An id without a row is ignored, so a change to a message that isn't listed does nothing.
    const int r = rowOf(messageId);
    if (r >= 0)
        Q_EMIT dataChanged(index(r), index(r));
}

int TimelineModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_items.size()); }

QVariant TimelineModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return {};
    const TimelineItem &it = m_items.at(index.row());
    const Message *m = message(index.row());
    if (role == KindRole)
        return int(it.kind);
    if (role == MessageIdRole)
        return m ? m->id : QString();
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    // What a person reads on the row, part by part.
    switch (it.kind) {
    case TimelineItem::olderButton:
        return look.loadingOlder ? QStringLiteral("Carregando...") : QStringLiteral("Carregar mensagens anteriores");
    case TimelineItem::dayChip: return it.label;
    case TimelineItem::systemChip: return m ? m->text : QString();
    case TimelineItem::blockedRow: return QStringLiteral("Mensagem de uma pessoa bloqueada | Mostrar");
    case TimelineItem::bubble: {
        if (!m)
            return {};
        QStringList parts;
        if (look.group && !m->mine && look.senderName)
            parts << look.senderName(*m);
        if (!m->deleted) {
            if (m->forwarded)
                parts << QStringLiteral("Encaminhada");
            if (m->replyToId)
                parts << QStringLiteral("> ") + (look.replyAuthor ? look.replyAuthor(*m) : QString())
                             + QStringLiteral(": ")
                             + (m->replySnippet ? *m->replySnippet : QStringLiteral("Mensagem apagada"));
            if (m->attachment) {
                parts << QStringLiteral("[") + m->attachment->name + QStringLiteral("]");
                const int up = look.uploadProgress ? look.uploadProgress(m->id) : -1;
                const int down = look.downloadProgress ? look.downloadProgress(m->id) : -1;
                if (up >= 0)
                    parts << QStringLiteral("Enviando %1%").arg(up / 10);
                else if (down >= 0)
                    parts << QStringLiteral("Baixando %1%").arg(down / 10);
            }
        }
        if (!shownText(*m).isEmpty())
            parts << shownText(*m);
        QString bottom;
        if (m->editedAt && !m->deleted)
            bottom += QStringLiteral("editada ");
        bottom += m->time;
        if (m->mine)
            bottom += m->failed    ? QStringLiteral(" (não enviada)")
                      : m->pending ? QStringLiteral(" (enviando)")
                                   : QStringLiteral(" (enviada)");
        parts << bottom;
        return parts.join(QStringLiteral(" | "));
    }
    }
    return {};
}

// --- delegate ---

QString TimelineDelegate::keyOf(const TimelineModel *model, int row) const
{
    // Cache key of a row. Bubbles and system chips use the bare message id; the other kinds get a
    // prefix, so a message shown as blocked and later as a bubble doesn't share one entry.
    // messageChanged spells out the blocked prefix itself, so the two literals have to stay the
    // same.
    const TimelineItem &it = model->item(row);
    const Message *m = model->message(row);
    if (it.kind == TimelineItem::olderButton)
        return QStringLiteral("\x01older");
    if (it.kind == TimelineItem::dayChip)
        return QStringLiteral("\x01day:") + it.label;
    if (it.kind == TimelineItem::blockedRow)
        return QStringLiteral("\x01blocked:") + (m ? m->id : QString());
    return m ? m->id : QString();
}

const RowGeometry &TimelineDelegate::geometry(const TimelineModel *model, int row, int width, int windowWidth) const
{
    const QString key = keyOf(model, row);
    RowGeometry *g = m_cache.object(key);
    // A group's member names load after its first messages: a sender or quoted author
    // laid out as "Alguém" is laid out again once the name is known.
    bool stale = false;
    if (g && (!g->sender.isNull() || !g->quote.isNull())) {
        const Message *m = model->message(row);
        const TimelineLook &look = model->look;
        stale = m
                && ((!g->sender.isNull() && look.senderName && look.senderName(*m) != g->senderText)
                    || (!g->quote.isNull() && look.replyAuthor && look.replyAuthor(*m) != g->quoteAuthor));
    }
    if (!g || g->width != width || stale) {
        g = new RowGeometry(layoutRow(model, row, width, windowWidth));
        m_heights.insert(key, {width, g->height});
        m_cache.insert(key, g);
    }
    return *g;
}

int TimelineDelegate::height(const TimelineModel *model, int row, int width, int windowWidth) const
{
    // The list asks for the height of each row when it lays itself out, so this path avoids a full
    // measurement where it can. A height stored for another width is passed over and geometry
    // measures the row afresh.
    const TimelineItem &it = model->item(row);
    // Bubbles are the many rows: their heights are kept by id without building a key.
    if (it.kind == TimelineItem::bubble) {
        if (const Message *m = model->message(row)) {
            const auto found = m_heights.constFind(m->id);
            if (found != m_heights.constEnd() && found->first == width)
                return found->second;
        }
    }
    return geometry(model, row, width, windowWidth).height;
}

RowGeometry TimelineDelegate::layoutRow(const TimelineModel *model, int row, int width, int windowWidth) const
{
    RowGeometry g;
    g.width = width;
    const TimelineItem &it = model->item(row);
    const TimelineLook &look = model->look;
    switch (it.kind) {
    case TimelineItem::olderButton: {
        const QFontMetrics fm(Theme::font(metrics::fontSmall, QFont::DemiBold));
        const int w = fm.horizontalAdvance(QStringLiteral("Carregar mensagens anteriores")) + 2 * 14 + 22;
        g.button = QRect((width - w) / 2, 10, w, 32);
        g.height = 52;
        return g;
    }
    case TimelineItem::dayChip: {
        const QFontMetrics fm(Theme::font(metrics::fontSmall, QFont::DemiBold));
        const int w = fm.horizontalAdvance(it.label) + 24;
        g.bubble = QRect((width - w) / 2, 10, w, 24);
        g.height = 44;
        return g;
    }
    case TimelineItem::systemChip: {
        const Message *m = model->message(row);
        const QFontMetrics fm(textFont(metrics::fontSmall));
        const int maxW = std::min(420, width - 2 * kSide);
        const QRect text = fm.boundingRect(QRect(0, 0, maxW - 24, 10000), Qt::AlignHCenter | Qt::TextWordWrap,
                                           m ? m->text : QString());
        const int w = std::min(maxW, text.width() + 24);
        g.bubble = QRect((width - w) / 2, 6, w, text.height() + 12);
        g.text = g.bubble.adjusted(12, 6, -12, -6);
        g.height = g.bubble.height() + 12;
        return g;
    }
    case TimelineItem::blockedRow: {
        const QFontMetrics fm(italicFont(metrics::fontBody));
        const QFontMetrics bfm(Theme::font(metrics::fontSmall, QFont::DemiBold));
        const int textW = fm.horizontalAdvance(QStringLiteral("Mensagem de uma pessoa bloqueada"));
        const int buttonW = bfm.horizontalAdvance(QStringLiteral("Mostrar")) + 20;
        g.bubble = QRect(kSide, kRowMargin, kPadH + 18 + 8 + textW + 10 + buttonW + kPadH, 40);
        g.text = QRect(kSide + kPadH + 26, kRowMargin, textW, 40);
        g.reveal = QRect(g.text.right() + 10, kRowMargin + 7, buttonW, 26);
        g.height = 40 + 2 * kRowMargin;
        return g;
    }
    case TimelineItem::bubble: break;
    }

    const Message &m = *model->message(row);
    const int maxOuter = std::max(120, std::min(int(windowWidth * 0.48), width - 2 * kSide));
    const int inner = maxOuter - 2 * kPadH;
    int y = kPadV, contentW = 0;

    if (look.group && !m.mine && !m.system) {
        const QFontMetrics fm(boldFont(13));
        const QString name = look.senderName ? look.senderName(m) : QStringLiteral("Alguém");
        g.senderText = name;
        // The advance alone is a hair short for elidedText, which then cut "Ana" to "A…".
        g.sender = QRect(kPadH, y, std::min(inner, fm.horizontalAdvance(name) + 2), fm.height());
        contentW = std::max(contentW, g.sender.width());
        y += fm.height() + 2;
    }
    if (!m.deleted) {
        if (m.forwarded) {
            const QFontMetrics fm(italicFont(metrics::fontSmall));
            g.forward = QRect(kPadH, y, kIcon + 4 + fm.horizontalAdvance(QStringLiteral("Encaminhada")), fm.height());
            contentW = std::max(contentW, g.forward.width());
            y += fm.height() + kGap;
        }
        if (m.replyToId) {
            const QFontMetrics afm(boldFont(metrics::fontSmall));
            const QFontMetrics sfm(textFont(metrics::fontSmall));
            g.quoteAuthor = look.replyAuthor ? look.replyAuthor(m) : QString();
            const int textMax = inner - kQuoteBar - 2 * kQuotePad;
            int textW = afm.horizontalAdvance(g.quoteAuthor);
            int lines = 1;
            if (m.replySnippet) {
                g.quoteText = twoLines(*m.replySnippet, sfm, textMax);
                const QRect br = sfm.boundingRect(QRect(0, 0, textMax, 1000), Qt::TextWordWrap, g.quoteText);
                textW = std::max(textW, br.width());
                lines = std::max(1, std::min(2, br.height() / std::max(1, sfm.lineSpacing())));
            } else {
                g.quoteText = QStringLiteral("Mensagem apagada");
                textW = std::max(textW, QFontMetrics(italicFont(metrics::fontSmall)).horizontalAdvance(g.quoteText));
            }
            const int w = std::min(inner, textW + kQuoteBar + 2 * kQuotePad);
            const int h = kQuotePad + afm.height() + lines * sfm.lineSpacing() + kQuotePad;
            g.quote = QRect(kPadH, y, w, h);
            contentW = std::max(contentW, w);
            y += h + kGap;
        }
        if (m.attachment) {
            std::optional<QPixmap> thumb;
            if (m.attachment->kind == AttachKind::image && look.thumbnail)
                thumb = look.thumbnail(m);
            QSize box(std::min(inner, 250), kAttachH);
            if (thumb) {
                // The picture at most 300 x 260; a 240 x 160 box while it loads.
                box = thumb->isNull()
                          ? QSize(240, 160)
                          : (thumb->size() / thumb->devicePixelRatio()).scaled(300, 260, Qt::KeepAspectRatio);
                box = box.boundedTo(QSize(inner, 260));
                g.picture = true;
            }
            g.attachment = QRect(kPadH, y, box.width(), box.height());
            contentW = std::max(contentW, g.attachment.width());
            y += box.height() + (m.text.isEmpty() ? kGap : 8);
        }
    }
    const QString text = shownText(m);
    if (!text.isEmpty()) {
        // Only the sizes are kept for every row; the layout itself is made again on paint.
        QTextLayout layout(text, m.deleted ? italicFont(metrics::fontBody) : bodyFont());
        const int w = layoutText(layout, inner);
        const int h = int(std::ceil(layout.boundingRect().height()));
        g.wrapWidth = inner;
        g.text = QRect(kPadH, y, std::max(1, w), h);
        contentW = std::max(contentW, w);
        y += h + 2;
    }
    // Bottom row: [editada] time [status] arrow, at the right.
    const QFontMetrics tfm(smallFont());
    const QFontMetrics efm(italicFont(metrics::fontCaption));
    int bottomW = tfm.horizontalAdvance(m.time) + 4 + kArrow;
    if (m.editedAt && !m.deleted)
        bottomW += efm.horizontalAdvance(QStringLiteral("editada")) + 6;
    if (m.mine)
        bottomW += kIcon + 4;
    contentW = std::max(contentW, bottomW);
    const int bw = contentW + 2 * kPadH;
    g.bottom = QRect(kPadH, y, contentW, kBottomH);
    y += kBottomH + kPadV;
    const int bx = m.mine ? width - kSide - bw : kSide;
    g.bubble = QRect(bx, kRowMargin, bw, y);
    // Parts relative to the row.
    const QPoint off(bx, kRowMargin);
    for (QRect *r : {&g.sender, &g.forward, &g.quote, &g.attachment, &g.text, &g.bottom})
        if (!r->isNull())
            r->translate(off);
    g.menuArrow = QRect(g.bottom.right() - kArrow + 1, g.bottom.top() - 1, kArrow, kArrow);
    if (m.mine)
        g.statusIcon = QRect(g.menuArrow.left() - kIcon - 2, g.bottom.top() + 1, kIcon, kIcon);
    g.height = y + 2 * kRowMargin;
    return g;
}

QTextLayout *TimelineDelegate::textLayout(const Message &m, const RowGeometry &g) const
{
    // No wrap width means layoutRow found no text to lay out, for instance a picture without a
    // caption.
    if (g.wrapWidth <= 0)
        return nullptr;
    // Reused while it was wrapped at the width the geometry asks for. The text itself isn't
    // compared, so an edited message must be forgotten first, which messageChanged requests from
    // the delegate.
    if (QTextLayout *l = m_layouts.object(m.id); l && l->lineCount() > 0 && int(l->lineAt(0).width()) == g.wrapWidth)
        return l;
    auto *l = new QTextLayout(shownText(m), m.deleted ? italicFont(metrics::fontBody) : bodyFont());
    layoutText(*l, g.wrapWidth);
    m_layouts.insert(m.id, l);
    // Read back from the cache instead of returning l, because an insert may drop the new object
    // at once; the caller then gets nullptr and not a dangling pointer.
    return m_layouts.object(m.id);
}

QSize TimelineDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = static_cast<const TimelineModel *>(index.model());
    const QWidget *w = option.widget;
    // The width comes from the viewport, as it does in paint, so both ask for the same geometry
    // and one measurement serves both. Without a widget the option's rectangle stands in for it.
    const int width = w ? static_cast<const QListView *>(w)->viewport()->width() : option.rect.width();
    const int windowWidth = w ? w->window()->width() : width;
    return QSize(width, height(model, index.row(), width, windowWidth));
}

void TimelineDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = static_cast<const TimelineModel *>(index.model());
    const TimelineLook &look = model->look;
    const QWidget *w = option.widget;
    const int width = w ? static_cast<const QListView *>(w)->viewport()->width() : option.rect.width();
    const RowGeometry &g = geometry(model, index.row(), width, w ? w->window()->width() : width);
    const TimelineItem &it = model->item(index.row());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->translate(option.rect.topLeft());
    switch (it.kind) {
    case TimelineItem::olderButton: {
        const bool busy = look.loadingOlder;
        const bool hover = option.state & QStyle::State_MouseOver;
        QColor fill = look.dark ? QColor(255, 255, 255, hover ? 40 : 26) : QColor(255, 255, 255, hover ? 255 : 235);
        p->setPen(QPen(look.dark ? QColor::fromRgba(0xFF2A3B59) : QColor::fromRgba(0xFFE6EBF2), 1));
        p->setBrush(fill);
        p->drawRoundedRect(QRectF(g.button).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        QColor fg = busy ? chipText(look.dark) : (look.dark ? look.accent : QColor::fromRgba(0xFF1976E8));
        p->setPen(fg);
        p->setFont(Theme::iconFont(16));
        p->drawText(QRect(g.button.left() + 12, g.button.top(), 18, g.button.height()), Qt::AlignCenter,
                    Theme::glyph(kHistoryIcon));
        p->setFont(Theme::font(metrics::fontSmall, QFont::DemiBold));
        p->drawText(g.button.adjusted(34, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft,
                    busy ? QStringLiteral("Carregando...") : QStringLiteral("Carregar mensagens anteriores"));
        break;
    }
    case TimelineItem::dayChip: paintDayChip(*p, g.bubble, it.label, look.dark); break;
    case TimelineItem::systemChip:
        p->setFont(textFont(metrics::fontSmall));
        paintSystemChip(*p, g.bubble, g.text, model->message(index.row())->text, look.dark);
        break;
    case TimelineItem::blockedRow: {
        p->setPen(QPen(look.dark ? QColor::fromRgba(0xFF2A3B59) : QColor::fromRgba(0xFFE6EBF2), 1));
        p->setBrush(withAlpha(look.incomingBubble, look.dark ? 30 : 200));
        p->drawRoundedRect(QRectF(g.bubble).adjusted(0.5, 0.5, -0.5, -0.5), 15, 15);
        const QColor fg = chipText(look.dark);
        p->setPen(fg);
        p->setFont(Theme::iconFont(18));
        p->drawText(QRect(g.bubble.left() + kPadH, g.bubble.top(), 18, g.bubble.height()), Qt::AlignCenter,
                    Theme::glyph(kBlockIcon));
        p->setFont(italicFont(metrics::fontBody));
        p->drawText(g.text, Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Mensagem de uma pessoa bloqueada"));
        p->setPen(Qt::NoPen);
        p->setBrush(withAlpha(look.accent, 60));
        p->drawRoundedRect(g.reveal, 13, 13);
        p->setPen(look.dark ? look.accent : QColor::fromRgba(0xFF1976E8));
        p->setFont(Theme::font(metrics::fontSmall, QFont::DemiBold));
        p->drawText(g.reveal, Qt::AlignCenter, QStringLiteral("Mostrar"));
        break;
    }
    case TimelineItem::bubble: paintBubble(p, option.rect, model, *model->message(index.row()), g); break;
    }
    p->restore();
}

void TimelineDelegate::paintBubble(QPainter *p, const QRect &, const TimelineModel *model, const Message &m,
                                   const RowGeometry &g) const
{
    const TimelineLook &look = model->look;
    const BubbleColours colours = bubbleColours(m.mine, look.dark, look.outgoingBubble, look.incomingBubble);
    const QColor fg = colours.text;
    mw::paintBubble(*p, g.bubble, m.mine, colours);

    if (!g.sender.isNull()) {
        p->setPen(look.colorFor ? look.colorFor(m.senderId.value_or(QString())) : fg);
        p->setFont(boldFont(13));
        const QString name = look.senderName ? look.senderName(m) : QStringLiteral("Alguém");
        p->drawText(g.sender, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(boldFont(13)).elidedText(name, Qt::ElideRight, g.sender.width()));
    }
    if (!g.forward.isNull()) {
        p->setPen(withAlpha(fg, 200));
        p->setFont(Theme::iconFont(kIcon));
        p->drawText(QRect(g.forward.left(), g.forward.top(), kIcon, g.forward.height()), Qt::AlignCenter,
                    Theme::glyph(kForwardIcon));
        p->setFont(italicFont(metrics::fontSmall));
        p->drawText(g.forward.adjusted(kIcon + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    QStringLiteral("Encaminhada"));
    }
    if (!g.quote.isNull()) {
        p->setPen(Qt::NoPen);
        p->setBrush(withAlpha(fg, m.mine ? 32 : 22));
        p->drawRoundedRect(g.quote, 6, 6);
        p->setBrush(m.mine ? fg : look.accent);
        p->drawRoundedRect(QRect(g.quote.left(), g.quote.top(), kQuoteBar, g.quote.height()), 1.5, 1.5);
        const QRect inner = g.quote.adjusted(kQuoteBar + kQuotePad, kQuotePad, -kQuotePad, -kQuotePad);
        const QFontMetrics afm(boldFont(metrics::fontSmall));
        p->setPen(fg);
        p->setFont(boldFont(metrics::fontSmall));
        p->drawText(QRect(inner.left(), inner.top(), inner.width(), afm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    afm.elidedText(g.quoteAuthor, Qt::ElideRight, inner.width()));
        p->setFont(m.replySnippet ? textFont(metrics::fontSmall) : italicFont(metrics::fontSmall));
        p->setPen(withAlpha(fg, 215));
        p->drawText(inner.adjusted(0, afm.height(), 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                    g.quoteText);
    }
    if (g.picture && m.attachment) {
        const std::optional<QPixmap> thumb = look.thumbnail ? look.thumbnail(m) : std::nullopt;
        QPainterPath clip;
        clip.addRoundedRect(g.attachment, 8, 8);
        p->save();
        p->setClipPath(clip);
        if (thumb && !thumb->isNull()) {
            p->setRenderHint(QPainter::SmoothPixmapTransform);
            p->drawPixmap(g.attachment, *thumb);
        } else {
            p->fillRect(g.attachment, withAlpha(fg, 24));
            // A small still ring: the picture is on its way.
            p->setPen(QPen(withAlpha(fg, 150), 2.5, Qt::SolidLine, Qt::RoundCap));
            p->setBrush(Qt::NoBrush);
            p->drawArc(QRect(g.attachment.center() - QPoint(10, 10), QSize(20, 20)), 90 * 16, 270 * 16);
        }
        p->restore();
        const int sent = transferShare(look, m.id);
        if (sent >= 0) {
            const QRect track(g.attachment.left() + 10, g.attachment.bottom() - 12, g.attachment.width() - 20, 4);
            p->setPen(Qt::NoPen);
            p->setBrush(QColor(0, 0, 0, 90));
            p->drawRoundedRect(track, 2, 2);
            p->setBrush(Qt::white);
            p->drawRoundedRect(QRect(track.left(), track.top(), track.width() * sent / 1000, track.height()), 2, 2);
        }
    } else if (!g.attachment.isNull() && m.attachment) {
        p->setPen(Qt::NoPen);
        p->setBrush(withAlpha(fg, 24));
        p->drawRoundedRect(g.attachment, 8, 8);
        // The kind's mark on a square of the accent colour, stronger on own bubbles.
        const QRect mark(g.attachment.left() + 4, g.attachment.top() + (g.attachment.height() - 40) / 2, 40, 40);
        p->setBrush(withAlpha(look.accent, m.mine ? 200 : 60));
        p->drawRoundedRect(mark, 8, 8);
        p->setPen(fg);
        p->setFont(Theme::iconFont(24));
        p->drawText(mark, Qt::AlignCenter, Theme::glyph(kindIcon(*m.attachment)));
        const int sentShare = transferShare(look, m.id);
        // What can be opened says so at its right.
        const bool opens = sentShare < 0 && !m.pending && (m.attachment->path || !m.attachment->localPath.isEmpty());
        if (opens) {
            p->setPen(withAlpha(fg, 190));
            p->setFont(Theme::iconFont(18));
            p->drawText(QRect(g.attachment.right() - 26, g.attachment.top(), 22, g.attachment.height()),
                        Qt::AlignCenter, Theme::glyph(kOpenIcon));
        }
        const QRect t = g.attachment.adjusted(52, 6, opens ? -30 : -8, -6);
        const QFontMetrics nfm(boldFont(metrics::fontSmall));
        p->setFont(boldFont(metrics::fontSmall));
        p->drawText(QRect(t.left(), t.top(), t.width(), t.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                    nfm.elidedText(m.attachment->name, Qt::ElideMiddle, t.width()));
        p->setFont(smallFont());
        p->setPen(withAlpha(fg, 190));
        const int sent = sentShare;
        const QRect lower(t.left(), t.center().y(), t.width(), t.height() / 2);
        if (sent >= 0) {
            // Going up or coming down: a bar with the share moved; a click cancels.
            const QRect track(lower.left(), lower.center().y() - 2, lower.width() - 54, 4);
            p->setPen(Qt::NoPen);
            p->setBrush(withAlpha(fg, 60));
            p->drawRoundedRect(track, 2, 2);
            p->setBrush(fg);
            p->drawRoundedRect(QRect(track.left(), track.top(), track.width() * sent / 1000, track.height()), 2, 2);
            p->setPen(withAlpha(fg, 190));
            p->drawText(QRect(track.right() + 6, lower.top(), 48, lower.height()), Qt::AlignRight | Qt::AlignVCenter,
                        QString::number(sent / 10) + u'%');
        } else {
            p->drawText(lower, Qt::AlignLeft | Qt::AlignVCenter, attach::fmtSize(m.attachment->size));
        }
    }
    if (QTextLayout *layout = textLayout(m, g)) {
        p->setPen(m.deleted ? withAlpha(fg, 175) : fg);
        QVector<QTextLayout::FormatRange> sel;
        if (selectionId == m.id && selectionEnd > selectionStart) {
            QTextLayout::FormatRange r;
            r.start = selectionStart;
            r.length = selectionEnd - selectionStart;
            r.format.setBackground(m.mine ? QColor(255, 255, 255, 90) : withAlpha(look.accent, 110));
            r.format.setForeground(fg);
            sel.append(r);
        }
        layout->draw(p, g.text.topLeft(), sel);
    }
    // Bottom row, right-aligned: [editada] time [status] arrow.
    int x = g.menuArrow.left();
    p->setPen(withAlpha(fg, 200));
    p->setFont(Theme::iconFont(kArrow));
    p->drawText(g.menuArrow, Qt::AlignCenter, Theme::glyph(kArrowIcon));
    if (m.mine) {
        paintSendStatus(*p, g.statusIcon,
                        m.failed    ? SendStatus::failed
                        : m.pending ? SendStatus::pending
                                    : SendStatus::sent,
                        fg, look.outgoingBubble);
        x = g.statusIcon.left() - 4;
    } else {
        x -= 4;
    }
    const QFontMetrics tfm(smallFont());
    const int tw = tfm.horizontalAdvance(m.time);
    p->setPen(withAlpha(fg, 190));
    p->setFont(smallFont());
    p->drawText(QRect(x - tw, g.bottom.top(), tw, kBottomH), Qt::AlignRight | Qt::AlignVCenter, m.time);
    x -= tw + 6;
    if (m.editedAt && !m.deleted) {
        const QFontMetrics efm(italicFont(metrics::fontCaption));
        const int ew = efm.horizontalAdvance(QStringLiteral("editada"));
        p->setFont(italicFont(metrics::fontCaption));
        p->drawText(QRect(x - ew, g.bottom.top(), ew, kBottomH), Qt::AlignRight | Qt::AlignVCenter,
                    QStringLiteral("editada"));
    }
}

// --- view ---

TimelineView::TimelineView(QWidget *parent) : QListView(parent)
{
    setObjectName(QStringLiteral("timeline"));
    m_model = new TimelineModel(this);
    m_delegate = new TimelineDelegate(this);
    setModel(m_model);
    setItemDelegate(m_delegate);
    // Scrolling by pixel lets setContent and the scroll animation work with exact offsets; by
    // item, the scroll bar's values wouldn't be pixels.
    setVerticalScrollMode(ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(NoSelection);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Mensagens"));
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    // Rows differ in height, so the list must ask the delegate for each one instead of reusing the
    // first answer.
    setUniformItemSizes(false);
    setResizeMode(Adjust);
    setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView#timeline { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);
    // One timer serves as the long press: a press in a bubble starts it, and release, a move of
    // more than 6 px or a context menu stops it.
    m_longPress = new QTimer(this);
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(550);
    connect(m_longPress, &QTimer::timeout, this, [this] {
        // The row is looked up again when the timer fires, as the content may have changed since
        // the press.
        const QModelIndex idx = indexAt(m_pressPos);
        if (!idx.isValid() || m_model->item(idx.row()).kind != TimelineItem::bubble)
            return;
        // Ends the selection drag, so moving the mouse with the menu open doesn't go on marking
        // text.
        m_selecting = false;
        Q_EMIT menuRequested(m_model->message(idx.row())->id, viewport()->mapToGlobal(m_pressPos));
    });
}

void TimelineView::setLook(const TimelineLook &look)
{
    // A new look can change sizes as well as colours, for instance by showing sender names in a
    // group, so cached measurements are dropped and the rows laid out again.
    m_model->look = look;
    m_delegate->forgetAll();
    scheduleDelayedItemsLayout();
    viewport()->update();
}

void TimelineView::setContent(const QList<Message> *list, QVector<TimelineItem> items, bool keepAnchor)
{
    // A reset would put the list back at its top: keep the end in view when it
    // was, what is on screen when rows came above it, else the position.
    QScrollBar *bar = verticalScrollBar();
    // The position must be read before the model is reset, since the reset and the new layout
    // change both the value and the maximum.
    const int value = bar->value();
    const int fromBottom = bar->maximum() - value;
    // Two pixels of slack still count as being at the end.
    const bool atEnd = fromBottom <= 2;
    const bool animating = scrolling();
    // The selection's offsets belong to the old content, so it isn't carried over.
    m_delegate->selectionId.clear();
    m_model->setContent(list, std::move(items));
    // Lays out now, not later, because the maximum read below has to include the new rows.
    doItemsLayout();
    // A running scroll to the end just gets a new target. With keepAnchor the distance from the
    // bottom is kept: at 300 of 1000 it is 700, and if older rows add 400 px on top, the new value
    // is 1400 - 700 = 700, the same messages as before.
    if (animating)
        m_scroll->setEndValue(bar->maximum());
    else if (atEnd && !keepAnchor)
        bar->setValue(bar->maximum());
    else
        bar->setValue(keepAnchor ? bar->maximum() - fromBottom : value);
}

void TimelineView::messageChanged(const QString &messageId)
{
    // The message may be cached under its own id or under the blocked key, depending on how its
    // row is shown, so both are forgotten. That comes before touch, so the repaint and layout that
    // follow don't pick up old measurements.
    m_delegate->forget(messageId);
    m_delegate->forget(QStringLiteral("\x01blocked:") + messageId);
    m_model->touch(messageId);
    scheduleDelayedItemsLayout();
}

void TimelineView::scrollToEnd()
{
    // After the next frame is drawn, so the new rows have their heights.
    QPointer<TimelineView> self(this);
    QTimer::singleShot(0, this, [this] {
        // Forces the pending layout, so the maximum taken as the animation's target is up to date.
        doItemsLayout();
        QScrollBar *bar = verticalScrollBar();
        // Created on first use and then reused, so its signals are connected once. Until then
        // m_scroll is null, which scrolling() allows for.
        if (!m_scroll) {
            m_scroll = new QVariantAnimation(this);
            m_scroll->setDuration(220);
            m_scroll->setEasingCurve(QEasingCurve::OutCubic);
            connect(m_scroll, &QVariantAnimation::valueChanged, this,
                    [this](const QVariant &v) { verticalScrollBar()->setValue(v.toInt()); });
            connect(m_scroll, &QVariantAnimation::finished, this, [this] {
                // Rows laid out meanwhile may have moved the end.
                verticalScrollBar()->setValue(verticalScrollBar()->maximum());
            });
        }
        // A call during a running animation starts over from the present position, so the list
        // glides on without a jump.
        m_scroll->stop();
        m_scroll->setStartValue(bar->value());
        m_scroll->setEndValue(bar->maximum());
        m_scroll->start();
    });
}

bool TimelineView::scrolling() const { return m_scroll && m_scroll->state() == QAbstractAnimation::Running; }

const RowGeometry *TimelineView::geometryAt(int row) const
{
    // Takes the -1 of a failed rowOf and answers nullptr. The pointer leads into the delegate's
    // cache, so it is for immediate use.
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    return &m_delegate->geometry(m_model, row, viewport()->width(), window()->width());
}

QRect TimelineView::partRect(const QString &messageId, QRect RowGeometry::*part) const
{
    // Takes the wanted part as a pointer to member and moves it from row to viewport coordinates.
    // An unknown id or a part the row lacks gives an empty rectangle.
    const int row = m_model->rowOf(messageId);
    const RowGeometry *g = geometryAt(row);
    if (!g || (g->*part).isNull())
        return {};
    return (g->*part).translated(visualRect(m_model->index(row)).topLeft());
}

QRect TimelineView::bubbleRect(const QString &id) const { return partRect(id, &RowGeometry::bubble); }
QRect TimelineView::statusIconRect(const QString &id) const { return partRect(id, &RowGeometry::statusIcon); }
QRect TimelineView::menuArrowRect(const QString &id) const { return partRect(id, &RowGeometry::menuArrow); }
// Blocked rows are the ones that set this part; for other rows the result is empty.
QRect TimelineView::revealRect(const QString &id) const { return partRect(id, &RowGeometry::reveal); }
QRect TimelineView::attachmentRect(const QString &id) const { return partRect(id, &RowGeometry::attachment); }
QRect TimelineView::olderButtonRect() const
{
    // The button is looked for in the first row alone, so whoever builds the items has to put it
    // there.
    if (m_model->rowCount() == 0 || m_model->item(0).kind != TimelineItem::olderButton)
        return {};
    return geometryAt(0)->button.translated(visualRect(m_model->index(0)).topLeft());
}

int TimelineView::textPosAt(int row, const QPoint &pos) const
{
    // Turns a viewport position into an offset in the row's text, or -1 when the row has no text
    // layout.
    const RowGeometry *g = geometryAt(row);
    const Message *m = m_model->message(row);
    QTextLayout *layout = g && m ? m_delegate->textLayout(*m, *g) : nullptr;
    if (!layout)
        return -1;
    const QPoint local = pos - visualRect(m_model->index(row)).topLeft() - g->text.topLeft();
    QTextLayout &l = *layout;
    for (int i = 0; i < l.lineCount(); ++i) {
        const QTextLine line = l.lineAt(i);
        if (local.y() < line.y() + line.height() || i == l.lineCount() - 1) {
            if (local.y() < 0 && i == 0)
                return 0;
            return line.xToCursor(local.x());
        }
    }
    return 0;
}

void TimelineView::mousePressEvent(QMouseEvent *e)
{
    setFocus(Qt::MouseFocusReason);
    const QPoint pos = e->position().toPoint();
    const QModelIndex idx = indexAt(pos);
    // Stored for any button, as the long press and the movement check both measure from it.
    m_pressPos = pos;
    // The base class gets presses on empty space and from other buttons. A left press on a row is
    // handled entirely here, so QListView's own press handling doesn't run for it.
    if (!idx.isValid() || e->button() != Qt::LeftButton) {
        QListView::mousePressEvent(e);
        return;
    }
    const int row = idx.row();
    const TimelineItem &it = m_model->item(row);
    const RowGeometry *g = geometryAt(row);
    const QPoint local = pos - visualRect(idx).topLeft();
    const Message *m = m_model->message(row);
    if (it.kind == TimelineItem::olderButton) {
        // Further clicks are ignored while older messages are loading, so one load isn't requested
        // twice.
        if (g->button.contains(local) && !m_model->look.loadingOlder)
            Q_EMIT olderRequested();
        return;
    }
    if (it.kind == TimelineItem::blockedRow && m) {
        if (g->reveal.contains(local))
            Q_EMIT revealRequested(m->id);
        return;
    }
    // A press beside a bubble clears the selection; the repaint is needed just when there was one.
    if (it.kind != TimelineItem::bubble || !m || !g->bubble.contains(local)) {
        if (!m_delegate->selectionId.isEmpty()) {
            m_delegate->selectionId.clear();
            viewport()->update();
        }
        return;
    }
    // The target is 3 px larger on each side than the icon. It overlaps the arrow's enlarged
    // target a little, and this test comes first, so retry wins there. Each signal is followed by
    // a return, as a slot may replace the content that g and m point to.
    if (m->failed && g->statusIcon.adjusted(-3, -3, 3, 3).contains(local)) {
        Q_EMIT retryRequested(m->id);
        return;
    }
    if (g->menuArrow.adjusted(-3, -3, 3, 3).contains(local)) {
        Q_EMIT menuRequested(m->id, viewport()->mapToGlobal(pos));
        return;
    }
    if (!m->deleted && m->attachment && g->attachment.contains(local)) {
        Q_EMIT attachmentRequested(m->id);
        return;
    }
    // Start a text selection inside the bubble; a long press opens the menu.
    m_selectRow = row;
    // textPosAt gives -1 for a bubble without text, and the floor of 0 keeps the anchor a usable
    // offset.
    m_selectAnchor = std::max(0, textPosAt(row, pos));
    m_selecting = true;
    m_delegate->selectionId = m->id;
    // Starts as an empty range: nothing is highlighted yet, but the id is set, so copying after a
    // plain click takes the whole message.
    m_delegate->selectionStart = m_delegate->selectionEnd = m_selectAnchor;
    viewport()->update();
    m_longPress->start();
}

void TimelineView::mouseMoveEvent(QMouseEvent *e)
{
    const QPoint pos = e->position().toPoint();
    // More than 6 px of travel makes it a drag, not a long press; smaller tremors of the hand are
    // let through.
    if ((pos - m_pressPos).manhattanLength() > 6)
        m_longPress->stop();
    if (m_selecting && (e->buttons() & Qt::LeftButton)) {
        // Measured against the row where the press began, even when the pointer has left it, so
        // the selection stays in one bubble. Min and max allow dragging backwards: an anchor of 8
        // and a position of 3 select 3 to 8.
        const int p = std::max(0, textPosAt(m_selectRow, pos));
        m_delegate->selectionStart = std::min(p, m_selectAnchor);
        m_delegate->selectionEnd = std::max(p, m_selectAnchor);
        viewport()->update();
        return;
    }
    QListView::mouseMoveEvent(e);
}

void TimelineView::mouseReleaseEvent(QMouseEvent *e)
{
    m_longPress->stop();
    m_selecting = false;
    QListView::mouseReleaseEvent(e);
}

void TimelineView::mouseDoubleClickEvent(QMouseEvent *e)
{
    // A double click selects the whole text of the bubble.
    const QModelIndex idx = indexAt(e->position().toPoint());
    const Message *m = idx.isValid() ? m_model->message(idx.row()) : nullptr;
    // Deleted messages are left out, since the notice they show isn't their text.
    if (m && m_model->item(idx.row()).kind == TimelineItem::bubble && !m->deleted) {
        m_delegate->selectionId = m->id;
        m_delegate->selectionStart = 0;
        m_delegate->selectionEnd = int(m->text.size());
        viewport()->update();
    }
}

void TimelineView::contextMenuEvent(QContextMenuEvent *e)
{
    // The menu key (or Shift+F10) opens the menu of the current message, at its bubble.
    if (e->reason() == QContextMenuEvent::Keyboard) {
        // The keyboard has no pointer position, so the menu is placed at the centre of the current
        // row's bubble.
        const QModelIndex cur = currentIndex();
        if (!cur.isValid() || m_model->item(cur.row()).kind != TimelineItem::bubble)
            return;
        const QRect bubble = geometryAt(cur.row())->bubble.translated(visualRect(cur).topLeft());
        Q_EMIT menuRequested(m_model->message(cur.row())->id, viewport()->mapToGlobal(bubble.center()));
        return;
    }
    const QModelIndex idx = indexAt(e->pos());
    if (!idx.isValid() || m_model->item(idx.row()).kind != TimelineItem::bubble)
        return;
    const RowGeometry *g = geometryAt(idx.row());
    if (!g->bubble.contains(e->pos() - visualRect(idx).topLeft()))
        return;
    // Without this a left button still held down could ask for the menu a second time when the
    // timer fires.
    m_longPress->stop();
    Q_EMIT menuRequested(m_model->message(idx.row())->id, e->globalPos());
}

QString TimelineView::selectedText() const
{
    // Returns the marked range, or the whole text when the range is empty. With no selection, a
    // message no longer listed or a deleted one, the result is empty.
    const QString &id = m_delegate->selectionId;
    if (id.isEmpty())
        return {};
    const Message *m = m_model->message(m_model->rowOf(id));
    if (!m || m->deleted)
        return {};
    if (m_delegate->selectionEnd > m_delegate->selectionStart)
        return m->text.mid(m_delegate->selectionStart, m_delegate->selectionEnd - m_delegate->selectionStart);
    return m->text;
}

void TimelineView::copySelection() const
{
    const QString text = selectedText();
    // An empty result leaves the clipboard as it was.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void TimelineView::keyPressEvent(QKeyEvent *e)
{
    if (e->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    QListView::keyPressEvent(e);
}

void TimelineView::resizeEvent(QResizeEvent *e)
{
    // Keep the end in view when the pane is resized at the end.
    QScrollBar *bar = verticalScrollBar();
    // Must be read before the base class handles the resize, which can change the scroll bar's
    // range.
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    QListView::resizeEvent(e);
    // Line breaks depend on the width, so a change in it drops the measurements. A change of
    // height alone keeps them and skips the new layout.
    if (viewport()->width() != m_lastWidth) {
        m_lastWidth = viewport()->width();
        m_delegate->forgetAll();
        doItemsLayout();
    }
    // Comes after the layout, when the maximum matches the new heights.
    if (atEnd)
        bar->setValue(bar->maximum());
}

bool TimelineView::viewportEvent(QEvent *e)
{
    if (e->type() == QEvent::HoverMove || e->type() == QEvent::HoverLeave) {
        // The older-messages button shows its hover; the arrow and icons show a hand.
        const QPoint pos =
            e->type() == QEvent::HoverMove ? static_cast<QHoverEvent *>(e)->position().toPoint() : QPoint(-1, -1);
        const QModelIndex idx = indexAt(pos);
        bool hand = false;
        if (idx.isValid()) {
            const RowGeometry *g = geometryAt(idx.row());
            const QPoint local = pos - visualRect(idx).topLeft();
            const Message *m = m_model->message(idx.row());
            hand = g->button.contains(local) || g->reveal.contains(local) || g->menuArrow.contains(local)
                   || (m && m->failed && g->statusIcon.contains(local));
        }
        viewport()->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    if (e->type() == QEvent::ToolTip) {
        const QPoint pos = static_cast<QHelpEvent *>(e)->pos();
        const QModelIndex idx = indexAt(pos);
        const Message *m = idx.isValid() ? m_model->message(idx.row()) : nullptr;
        if (m && m->failed && m_model->item(idx.row()).kind == TimelineItem::bubble
            && geometryAt(idx.row())->statusIcon.contains(pos - visualRect(idx).topLeft())) {
            QToolTip::showText(static_cast<QHelpEvent *>(e)->globalPos(),
                               QStringLiteral("Não enviada. Toque para tentar de novo"), viewport());
            return true;
        }
        QToolTip::hideText();
        return true;
    }
    return QListView::viewportEvent(e);
}

} // namespace mw
