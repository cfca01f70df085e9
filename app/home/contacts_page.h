#pragma once

// People around the chats: the "Contatos" page (requests received and sent,
// then the contacts, one painted list), the empty pane shown while there are
// no contacts, the add-contact dialog and the request and removal flows.
// Every change goes to the gateway, then the state reloads its lists; this
// file never edits those lists itself.

#include "backend/records.h"
#include "home/contact.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QStyledItemDelegate>

#include <qcoro/qcorotask.h>

class QWidget;

namespace mw {

class HomeState;

// One row of the contacts page.
struct PeopleRow {
    enum Kind { heading, incoming, outgoing, contact, hint } kind = heading;
    QString text; // heading or hint text; the name otherwise
    QString handle;
    ContactEntry entry; // incoming, outgoing
    ContactPtr person; // contact
};

class ContactsPageModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KindRole = Qt::UserRole + 1, HandleRole, ButtonsRole };
    explicit ContactsPageModel(HomeState *state, QObject *parent = nullptr);
    // Rebuilds the rows from the state's lists.
    void refresh();
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    const PeopleRow &row(int r) const { return m_rows.at(r); }

private:
    HomeState *m_state;
    QList<PeopleRow> m_rows;
};

// "Conta institucional" for company accounts, else "@" + user name.
QString personHandle(const QString &username, const std::optional<QString> &kind);

// Where the row's buttons sit (the painter and the clicks use the same rule).
QList<QRect> peopleButtonRects(const QRect &row, const QStringList &labels);

// Where a row's verification badge sits, after its name (empty without a badge kind).
QRect peopleBadgeRect(const QRect &card, const QString &name, const std::optional<QString> &kind,
                      const QStringList &buttons);

class ContactsPageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ContactsPageDelegate(HomeState *state, QObject *parent = nullptr);
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

signals:
    // A button of a row (by its label's position), or the row itself (button -1).
    void pressed(int row, int button, QPoint globalPos);

private:
    HomeState *m_state;
};

QWidget *buildContactsPage(HomeState *state, QWidget *parent);
QWidget *buildNoContactsPane(HomeState *state, QWidget *parent);

// A question with "Cancelar" and a red button; true only for the red button.
QCoro::Task<bool> confirmAction(QWidget *parent, QString title, QString body, QString action);

QCoro::Task<> addContact(QPointer<HomeState> state);
QCoro::Task<> respondRequest(QPointer<HomeState> state, ContactEntry entry, bool accept);
QCoro::Task<> cancelRequest(QPointer<HomeState> state, ContactEntry entry);
QCoro::Task<> removeContactFlow(QPointer<HomeState> state, ContactPtr person);
// A person's small details dialog: the presence.
QCoro::Task<> profileDetails(QPointer<HomeState> state, ContactPtr person);

} // namespace mw
