#pragma once

// The sidebar's list as a model over the state's entries, painted by one
// delegate. A re-sort moves rows in place (the view keeps its scroll
// position and builds nothing); only a change of which entries are shown
// resets the model.

#include "home/contact.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

namespace mw {

class HomeState;

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { PreviewRole = Qt::UserRole + 1, StampRole, UnreadRole, TypingRole, IdRole };

    explicit ConversationListModel(HomeState *state, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    static QString spokenRow(const Contact &c);

    ContactPtr entryAt(int row) const;
    // Takes the state's current visible entries.
    void refresh();

private:
    HomeState *m_state;
    QList<ContactPtr> m_rows;
};

class ConversationDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ConversationDelegate(HomeState *state, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static constexpr int kRowHeight = 66;

private:
    HomeState *m_state;
};

} // namespace mw
