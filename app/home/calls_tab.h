#pragma once

// The "Chamadas" section: the sidebar list of group calls in progress and the call
// history (one model, one painted delegate), and the pane beside it. The state's
// call watch (feed, poll, history) lives in calls_tab.cpp with them.

#include "backend/records.h"
#include "home/contact.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

class QListView;
class QWidget;

namespace mw {

class HomeState;

// "59 s", "2 min 5 s", "1 h 2 min".
QString fmtDur(int seconds);

// One row of the calls list.
struct CallsRow {
    enum Kind { heading, running, history, hint } kind = heading;
    QString text; // heading or hint text; the title otherwise
    ActiveCall call; // running
    CallHistoryEntry entry; // history
    ContactPtr target; // running: the group; history: the entry a tap opens (may be none)
};

// How a history row reads: the status line (with duration and count) and its mark.
struct CallStatus {
    QString text;
    char16_t icon = 0;
    QColor color;
};
CallStatus callStatus(const CallHistoryEntry &e, const QString &me);

class CallsListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KindRole = Qt::UserRole + 1, ButtonRole };
    explicit CallsListModel(HomeState *state, QObject *parent = nullptr);
    // Rebuilds the rows from the state's `activeCalls`, `callHistory`, `groups` and `people`.
    void refresh();
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    const CallsRow &row(int r) const { return m_rows.at(r); }
    // The tooltip of the row's trailing button; empty when it has none.
    QString buttonText(int r) const;

private:
    HomeState *m_state;
    QList<CallsRow> m_rows;
};

class CallsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CallsDelegate(HomeState *state, QObject *parent = nullptr);
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // Where a row's trailing button sits (painting and clicks use the same rule).
    static QRect buttonRect(const QRect &row, CallsRow::Kind kind);
    static constexpr int kHistoryHeight = 74;
    static constexpr int kRunningHeight = 62;
    static constexpr int kHeadingHeight = 30;

signals:
    // The row's button (true) or the row itself (false).
    void pressed(int row, bool button);

private:
    HomeState *m_state;
};

// The sidebar list (`callsSidebar`) and the main pane (`callsPane`).
QListView *buildCallsSidebar(HomeState *state, QWidget *parent);
QWidget *buildCallsPane(HomeState *state, QWidget *parent);

} // namespace mw
