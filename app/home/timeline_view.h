#pragma once

// The open conversation's timeline: one list view over a model of items
// (older-messages button, day chips, system chips, blocked-sender rows,
// bubbles), painted by one delegate. No widget per message.

#include "home/message.h"

#include <QAbstractListModel>
#include <QColor>
#include <QHash>
#include <QListView>
#include <QPointer>
#include <QCache>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <QPixmap>

#include <functional>
#include <optional>
#include <memory>

class QVariantAnimation;

namespace mw {

struct TimelineItem {
    enum Kind { olderButton, dayChip, systemChip, blockedRow, bubble };
    Kind kind = bubble;
    int index = -1; // into the message list (day chips: the message that starts the day)
    QString label; // day chips: the day's label
};

// What the painting depends on besides the messages.
struct TimelineLook {
    bool dark = false;
    QColor outgoingBubble = QColor::fromRgba(0xFF238BE8);
    QColor incomingBubble = QColor::fromRgba(0xFFE8F4FF);
    QColor accent = QColor::fromRgba(0xFF64D8F5);
    bool group = false;
    bool loadingOlder = false;
    std::function<QString(const Message &)> senderName; // group sender line
    std::function<QString(const Message &)> replyAuthor; // quote box author
    std::function<QColor(const QString &)> colorFor; // sender line colour
    std::function<int(const QString &)> uploadProgress; // permille of a file going up, -1 when none
    std::function<int(const QString &)> downloadProgress; // permille of a file coming down, -1 when none
    // A picture's thumbnail: none when it cannot be had (the chip is drawn), a null
    // pixmap while it loads.
    std::function<std::optional<QPixmap>(const Message &)> thumbnail;
};

class TimelineModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { KindRole = Qt::UserRole + 1, MessageIdRole };
    using QAbstractListModel::QAbstractListModel;

    void setContent(const QList<Message> *list, QVector<TimelineItem> items);
    const TimelineItem &item(int row) const { return m_items.at(row); }
    const Message *message(int row) const;
    int rowOf(const QString &messageId) const;
    void touch(const QString &messageId);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    TimelineLook look;

private:
    const QList<Message> *m_list = nullptr;
    QVector<TimelineItem> m_items;
};

// Positions of one row's parts, relative to the row's top-left corner.
struct RowGeometry {
    int width = 0; // the row width this was laid out for
    int height = 0;
    QRect bubble, sender, forward, quote, attachment, text, bottom;
    QRect statusIcon, menuArrow, reveal, button;
    int wrapWidth = 0; // the text's line width; 0 when there is no text
    bool picture = false; // the attachment is drawn as its picture
    QString quoteAuthor, quoteText;
    QString senderText; // the sender line as laid out; names can arrive later
};

class TimelineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TimelineDelegate(QObject *parent = nullptr) : QStyledItemDelegate(parent) {}

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    const RowGeometry &geometry(const TimelineModel *model, int row, int width, int windowWidth) const;
    // The row's height alone (what the list's layout asks for every row).
    int height(const TimelineModel *model, int row, int width, int windowWidth) const;
    // The laid-out text of a bubble; only rows on screen keep theirs.
    QTextLayout *textLayout(const Message &m, const RowGeometry &g) const;
    void forget(const QString &messageId)
    {
        m_heights.remove(messageId);
        m_cache.remove(messageId);
        m_layouts.remove(messageId);
    }
    void forgetAll()
    {
        m_heights.clear();
        m_cache.clear();
        m_layouts.clear();
    }

    // The selected part of a bubble's text (character positions).
    QString selectionId;
    int selectionStart = 0, selectionEnd = 0;

private:
    RowGeometry layoutRow(const TimelineModel *model, int row, int width, int windowWidth) const;
    void paintBubble(QPainter *p, const QRect &r, const TimelineModel *model, const Message &m,
                     const RowGeometry &g) const;
    QString keyOf(const TimelineModel *model, int row) const;
    // Every row keeps only its height; the parts of rows near the screen are kept
    // a while for painting and clicks (by message id, chips by their label).
    mutable QHash<QString, std::pair<int, int>> m_heights; // width laid out for, height
    mutable QCache<QString, RowGeometry> m_cache{400};
    mutable QCache<QString, QTextLayout> m_layouts{300};
};

class TimelineView : public QListView {
    Q_OBJECT
public:
    explicit TimelineView(QWidget *parent = nullptr);

    TimelineModel *timelineModel() const { return m_model; }
    TimelineDelegate *timelineDelegate() const { return m_delegate; }
    void setLook(const TimelineLook &look);
    // Shows the items; keepAnchor keeps what is on screen in place when rows are
    // added above it (older pages).
    void setContent(const QList<Message> *list, QVector<TimelineItem> items, bool keepAnchor = false);
    // The message changed (state, text, deletion): lay it out again.
    void messageChanged(const QString &messageId);
    // After the next frame, animate to the end in 220 ms (ease-out).
    void scrollToEnd();
    bool scrolling() const;

    // Where things are on screen (viewport coordinates), for clicks.
    QRect bubbleRect(const QString &messageId) const;
    QRect statusIconRect(const QString &messageId) const;
    QRect menuArrowRect(const QString &messageId) const;
    QRect revealRect(const QString &messageId) const;
    QRect attachmentRect(const QString &messageId) const;
    QRect olderButtonRect() const;

    // The text selected with the pointer, else the whole text of the selected bubble.
    QString selectedText() const;
    void copySelection() const;

Q_SIGNALS:
    void olderRequested();
    void retryRequested(const QString &messageId);
    void menuRequested(const QString &messageId, const QPoint &globalPos);
    void revealRequested(const QString &messageId);
    // A click on a message's file: open it, or cancel it while it goes up.
    void attachmentRequested(const QString &messageId);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    bool viewportEvent(QEvent *e) override;

private:
    const RowGeometry *geometryAt(int row) const;
    QRect partRect(const QString &messageId, QRect RowGeometry::*part) const;
    int textPosAt(int row, const QPoint &pos) const;

    TimelineModel *m_model;
    TimelineDelegate *m_delegate;
    QVariantAnimation *m_scroll = nullptr;
    QTimer *m_longPress = nullptr;
    QPoint m_pressPos;
    int m_selectRow = -1;
    int m_selectAnchor = -1;
    bool m_selecting = false;
    int m_lastWidth = 0;
};

} // namespace mw
