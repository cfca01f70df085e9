#include "home/groups_flow.h"
#include "home/dialog_widgets.h"

#include "backend/backend.h"
#include "home/avatar.h"
#include "home/choice_dialog.h"
#include "home/contacts_page.h"
#include "home/home.h"
#include "home/home_state.h"
#include "shell/accessibility.h"
#include "ui/avatar_paint.h"
#include "ui/badge_paint.h"
#include "ui/theme.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

// The limit is inclusive: a file of exactly 8388608 bytes passes and one byte more is refused.
constexpr qint64 kMaxPhotoBytes = 8 * 1024 * 1024;

using dialog::button;
using dialog::label;

// A check list of people (a model; the view paints the rows).
QStandardItemModel *peopleChecks(const QList<ContactPtr> &people, QObject *parent)
{
    auto *m = new QStandardItemModel(parent);
    for (const ContactPtr &c : people) {
        auto *item = new QStandardItem(c->name);
        // The id travels with the row so that ticked() can return ids; names are only for display
        // and may repeat.
        item->setData(c->id, Qt::UserRole);
        item->setCheckable(true);
        // Without this a double click would open an editor on the contact's name.
        item->setEditable(false);
        m->appendRow(item);
    }
    return m;
}

// Returns the ids of the checked rows in row order, or an empty list when nothing is ticked.
// Callers use it both for live counts and for the final choice.
QStringList ticked(const QStandardItemModel *m)
{
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->item(r)->checkState() == Qt::Checked)
            out << m->item(r)->data(Qt::UserRole).toString();
    return out;
}

QListView *checkList(QStandardItemModel *model, const char *name, QWidget *parent)
{
    auto *list = new QListView(parent);
    list->setObjectName(QString::fromLatin1(name));
    list->setAccessibleName(QStringLiteral("Contatos"));
    list->setModel(model);
    list->setMinimumHeight(200);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    return list;
}

// What the viewer may do to a member: value and label, in menu order.
QList<QPair<QString, QString>> memberChoices(bool viewerAdmin, const GroupMember &m)
{
    // An administrator gets promote, remove and block for a plain member; demote, remove and block
    // for another administrator; only block for the creator. A viewer who is not an administrator
    // gets only block. The first string of each pair is what memberAction() compares against, so
    // both places must change together.
    QList<QPair<QString, QString>> out;
    if (viewerAdmin && !m.isAdmin())
        out.append({QStringLiteral("promote"), QStringLiteral("Tornar administrador(a)")});
    if (viewerAdmin && m.isAdmin() && !m.isCreator)
        out.append({QStringLiteral("demote"), QStringLiteral("Remover de administrador(a)")});
    if (viewerAdmin && !m.isCreator)
        out.append({QStringLiteral("remove"), QStringLiteral("Remover do grupo")});
    out.append({QStringLiteral("block"), QStringLiteral("Bloquear")});
    return out;
}

// --- the members of the information dialog ---

class MembersModel : public QAbstractListModel {
public:
    enum Role { HandleRole = Qt::UserRole + 1, ChipRole, MineRole };
    MembersModel(QString me, QObject *parent) : QAbstractListModel(parent), m_me(std::move(me)) {}
    void set(const QList<GroupMember> &members)
    {
        beginResetModel();
        m_members = members;
        endResetModel();
    }
    const GroupMember &at(int r) const { return m_members.at(r); }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_members.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_members.size())
            return {};
        const GroupMember &m = m_members.at(index.row());
        switch (role) {
        case Qt::DisplayRole: return m.userId == m_me ? m.displayName + QStringLiteral(" (você)") : m.displayName;
        case Qt::AccessibleTextRole: {
            // Name, handle and role chip, as the row shows them.
            QStringList parts{data(index, Qt::DisplayRole).toString(), data(index, HandleRole).toString()};
            const QString chip = data(index, ChipRole).toString();
            if (!chip.isEmpty())
                parts.append(chip);
            return parts.join(QStringLiteral(", "));
        }
        case HandleRole: return personHandle(m.username, m.verifiedKind);
        case ChipRole:
            return m.isCreator ? QStringLiteral("Criador(a)") : m.isAdmin() ? QStringLiteral("Admin") : QString();
        case MineRole: return m.userId == m_me;
        default: return {};
        }
    }

private:
    QString m_me;
    QList<GroupMember> m_members;
};

// Painting and hit testing share this rectangle, which keeps the clickable area under the drawn
// dots. A 400 by 58 row at the origin has right() 399 and centre y 28, giving x 359 to 390 and y
// 12 to 43.
QRect optionsRect(const QRect &row) { return QRect(row.right() - 40, row.center().y() - 16, 32, 32); }

class MembersDelegate : public QStyledItemDelegate {
public:
    // Draws the member rows by hand and reports clicks on the dots through onOptions, with the row
    // and a global position. The rows hold no real button widgets, so editorEvent() does the hit
    // test itself.
    MembersDelegate(HomeState *state, std::function<void(int, QPoint)> onOptions, QObject *parent)
        : QStyledItemDelegate(parent), m_state(state), m_onOptions(std::move(onOptions))
    {
    }
    // Set by the dialog's redraw(). It is not model data, so changing it needs an explicit repaint
    // of the viewport.
    bool busy = false;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return {option.rect.width(), 58};
    }
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const HomeState &s = *m_state;
        const auto *model = static_cast<const MembersModel *>(index.model());
        const GroupMember &m = model->at(index.row());
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        paintAvatar(*p, QRectF(r.left() + 4, r.center().y() - 19, 38, 38), initialOf(m.displayName), colorFor(m.userId),
                    QPixmap(), false, std::nullopt);
        const QString chip = index.data(MembersModel::ChipRole).toString();
        const bool mine = index.data(MembersModel::MineRole).toBool();
        int right = mine ? r.right() - 8 : optionsRect(r).left() - 8;
        if (!chip.isEmpty()) {
            p->setFont(Theme::font(11, QFont::Bold));
            const int w = QFontMetrics(p->font()).horizontalAdvance(chip) + 18;
            const QRect c(right - w, r.center().y() - 11, w, 22);
            QColor soft = s.accent;
            soft.setAlphaF(0.2);
            QPainterPath pill;
            pill.addRoundedRect(c, 11, 11);
            p->fillPath(pill, soft);
            p->setPen(s.accent.darker(140));
            p->drawText(c, Qt::AlignCenter, chip);
            right = c.left() - 8;
        }
        const QRect text(r.left() + 54, r.top() + 8, right - r.left() - 54, r.height() - 16);
        p->setPen(s.fg());
        p->setFont(Theme::font(14, QFont::DemiBold));
        p->drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(p->font()).elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        p->setPen(s.muted());
        p->setFont(Theme::font(12));
        p->drawText(text.adjusted(0, text.height() / 2, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    index.data(MembersModel::HandleRole).toString());
        if (!mine) {
            p->setPen(busy ? s.line() : s.muted());
            p->setFont(Theme::iconFont(20));
            p->drawText(optionsRect(r), Qt::AlignCenter, Theme::glyph(icons::moreVert));
        }
        p->restore();
    }
    bool editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        if (event->type() != QEvent::MouseButtonRelease || busy || index.data(MembersModel::MineRole).toBool())
            return false;
        auto *me = static_cast<QMouseEvent *>(event);
        if (!optionsRect(option.rect).contains(me->position().toPoint()))
            return false;
        m_onOptions(index.row(), me->globalPosition().toPoint());
        return true;
    }

private:
    HomeState *m_state;
    std::function<void(int, QPoint)> m_onOptions;
};

// --- the information dialog ---

class GroupInfoDialog : public QDialog {
public:
    GroupInfoDialog(HomeState *state, ContactPtr group, QWidget *parent)
        : QDialog(parent), m_state(state), m_group(std::move(group))
    {
        setObjectName(QStringLiteral("groupInfoDialog"));
        setWindowTitle(m_group->name);
        setModal(true);
        setMinimumWidth(460);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 22, 24, 18);
        col->setSpacing(10);

        auto *head = new QHBoxLayout;
        head->setSpacing(14);
        m_avatar = new AvatarView(64, this);
        m_avatar->setObjectName(QStringLiteral("groupAvatar"));
        head->addWidget(m_avatar, 0, Qt::AlignTop);
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        m_name = label(QString(), "groupName", this);
        m_name->setFont(Theme::font(18, QFont::Bold));
        names->addWidget(m_name);
        m_count = label(QString(), "groupCount", this);
        m_count->setProperty("mwRole", "muted");
        names->addWidget(m_count);
        m_edit = button(QStringLiteral("✎ Editar nome e descrição"), "groupEdit", "text", this);
        connect(m_edit, &QPushButton::clicked, this, [this] { editInfo(); });
        names->addWidget(m_edit, 0, Qt::AlignLeft);
        m_photo = button(QStringLiteral("Trocar foto do grupo"), "groupPhoto", "text", this);
        connect(m_photo, &QPushButton::clicked, this, [this] { changePhoto(); });
        names->addWidget(m_photo, 0, Qt::AlignLeft);
        head->addLayout(names, 1);
        col->addLayout(head);

        m_description = label(QString(), "groupDescription", this);
        m_description->setWordWrap(true);
        col->addWidget(m_description);
        m_removePhoto = button(QStringLiteral("Remover foto do grupo"), "groupRemovePhoto", "text", this);
        connect(m_removePhoto, &QPushButton::clicked, this, [this] { removePhoto(); });
        col->addWidget(m_removePhoto, 0, Qt::AlignLeft);

        auto *membersRow = new QHBoxLayout;
        m_membersTitle = label(QString(), "membersTitle", this);
        m_membersTitle->setFont(Theme::font(14, QFont::Bold));
        membersRow->addWidget(m_membersTitle, 1);
        m_add = button(QStringLiteral("Adicionar"), "groupAdd", "text", this);
        m_add->setIcon(Theme::icon(icons::personAdd, Theme::palette().primary, 18));
        connect(m_add, &QPushButton::clicked, this, [this] { addMembers(); });
        membersRow->addWidget(m_add);
        col->addLayout(membersRow);

        m_model = new MembersModel(state->userId(), this);
        m_delegate = new MembersDelegate(
            state, [this](int row, QPoint at) { memberMenu(row, at); }, this);
        m_list = new QListView(this);
        m_list->setObjectName(QStringLiteral("membersList"));
        m_list->setAccessibleName(QStringLiteral("Membros"));
        m_list->setModel(m_model);
        m_list->setItemDelegate(m_delegate);
        m_list->setSelectionMode(QAbstractItemView::NoSelection);
        m_list->setFrameShape(QFrame::NoFrame);
        m_list->setMinimumHeight(240);
        m_list->setStyleSheet(QStringLiteral("background: transparent;"));
        col->addWidget(m_list, 1);
        // The rows' options, for a screen reader and the keyboard (one's own row has none).
        a11y::RowActions rowActions;
        rowActions.names = [this](const QModelIndex &i) {
            QStringList names;
            if (m_delegate->busy || i.data(MembersModel::MineRole).toBool())
                return names;
            for (const auto &choice : memberChoices(m_group->isAdmin(), m_model->at(i.row())))
                names.append(choice.second);
            return names;
        };
        rowActions.run = [this](const QModelIndex &i, const QString &name, QPoint) {
            const GroupMember member = m_model->at(i.row());
            for (const auto &[value, text] : memberChoices(m_group->isAdmin(), member))
                if (text == name)
                    memberAction(value, member);
        };
        a11y::setRowActions(m_list, std::move(rowActions));

        m_progress = new QProgressBar(this);
        m_progress->setObjectName(QStringLiteral("groupBusy"));
        m_progress->setRange(0, 0);
        m_progress->setFixedHeight(3);
        m_progress->setTextVisible(false);
        col->addWidget(m_progress);
        m_error = label(QString(), "groupError", this);
        m_error->setWordWrap(true);
        m_error->setStyleSheet(QStringLiteral("color: #E5484D;"));
        col->addWidget(m_error);

        auto *actions = new QHBoxLayout;
        m_leave = button(QStringLiteral("Sair do grupo"), "groupLeave", "text", this);
        m_leave->setStyleSheet(QStringLiteral("color: #E5484D;"));
        connect(m_leave, &QPushButton::clicked, this, [this] {
            QPointer<HomeState> state(m_state);
            const ContactPtr group = m_group;
            reject();
            leaveGroupFlow(state, group);
        });
        actions->addWidget(m_leave);
        actions->addStretch(1);
        m_close = button(QStringLiteral("Fechar"), "groupClose", "filled", this);
        connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
        actions->addWidget(m_close);
        col->addLayout(actions);
        redraw();
    }

    // Copies the current state into the widgets. It runs at construction, at the start and end of
    // run(), and on HomeState::rebuilt, so it must stay cheap to repeat and must not start a
    // change itself.
    void redraw()
    {
        // A group with no fetched list yields an empty one, so the dialog then shows zero members
        // instead of failing.
        const QList<GroupMember> members = m_state->members.value(m_group->id);
        m_model->set(members);
        const bool admin = m_group->isAdmin();
        m_avatar->set(m_group->initial, m_group->color, Picture::remote(m_group->avatarUrl), true);
        m_name->setText(m_group->name);
        m_count->setText(QStringLiteral("%1 membros").arg(members.size()));
        // Only administrators see the controls for editing, the photo and adding people; removing
        // the photo also needs a photo to exist.
        m_edit->setVisible(admin);
        m_photo->setVisible(admin);
        const QString description = m_group->description.value_or(QString());
        m_description->setText(description);
        m_description->setVisible(!description.isEmpty());
        m_removePhoto->setVisible(admin && m_group->avatarUrl.has_value());
        m_membersTitle->setText(QStringLiteral("Membros (%1 de 50)").arg(members.size()));
        m_add->setVisible(admin);
        // Disabling every button while busy is half of the one-change-at-a-time rule; the delegate
        // flag set next covers the member rows.
        for (QPushButton *b : {m_edit, m_photo, m_removePhoto, m_add, m_leave, m_close})
            b->setEnabled(!m_busy);
        m_delegate->busy = m_busy;
        m_list->viewport()->update();
        m_progress->setVisible(m_busy);
        m_error->setVisible(m_error->text().size() > 0);
    }

private:
    // The common runner: one change at a time, then a fresh member list and lists.
    using Operation = std::function<QCoro::Task<>()>;
    // The operation is held by value so its captures live until the work ends. An empty ok text
    // means success brings no message.
    QCoro::Task<> run(Operation operation, QString ok)
    {
        // These copies let the work finish after the dialog has gone: the refresh and the message
        // need only state and group, while the widgets are touched only if self is still set.
        QPointer<GroupInfoDialog> self(this);
        QPointer<HomeState> state(m_state);
        const ContactPtr group = m_group;
        m_busy = true;
        m_error->clear();
        redraw();
        try {
            // If the operation throws, the refresh and the success message are skipped and the
            // error appears in the dialog. ensureMembers() swallows its own fetch errors, so a
            // failed member refresh is not reported as a failed change.
            co_await operation();
            co_await ensureMembers(state, group, true);
            if (state)
                co_await state->reloadContacts();
            if (!ok.isEmpty() && state && state->shown())
                state->toast(ok);
        } catch (const std::exception &e) {
            if (self)
                m_error->setText(Backend::friendlyError(e));
        }
        if (!self)
            co_return;
        // Reached after success and after a caught error alike; without it the buttons would stay
        // disabled.
        m_busy = false;
        redraw();
    }

    void memberMenu(int row, QPoint at)
    {
        // The member is copied because a redraw may reset the model while the menu is open. The
        // row number could then point at someone else, so the actions capture this copy.
        const GroupMember member = m_model->at(row);
        auto *menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("memberMenu"));
        // A new menu is made for each click and would otherwise pile up under the dialog until it
        // closed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const auto &[value, text] : memberChoices(m_group->isAdmin(), member)) {
            QAction *a = menu->addAction(text);
            a->setObjectName(QStringLiteral("member_") + value);
            const QString v = value;
            connect(a, &QAction::triggered, this, [this, v, member] { memberAction(v, member); });
        }
        menu->popup(at);
    }

    QCoro::Task<> memberAction(QString value, GroupMember member)
    {
        QPointer<GroupInfoDialog> self(this);
        const QString conv = m_group->id;
        const QString user = member.userId;
        const QString name = member.displayName;
        if (value == QLatin1String("promote") || value == QLatin1String("demote")) {
            const QString role = value == QLatin1String("promote") ? QStringLiteral("admin") : QStringLiteral("member");
            Operation op = [conv, user, role] { return Backend::setGroupRole(conv, user, role); };
            co_await run(std::move(op), QString());
        } else if (value == QLatin1String("remove")) {
            const bool yes = co_await confirmAction(
                this, QStringLiteral("Remover %1?").arg(name),
                QStringLiteral("%1 deixa de ver o grupo e as novas mensagens.").arg(name), QStringLiteral("Remover"));
            Operation op = [conv, user] { return Backend::removeGroupMember(conv, user); };
            const QString ok = QStringLiteral("%1 foi removido(a).").arg(name);
            if (yes && self)
                co_await run(std::move(op), ok);
        } else if (value == QLatin1String("block")) {
            const bool yes = co_await confirmAction(
                this, QStringLiteral("Bloquear %1?").arg(name),
                QStringLiteral("Vocês não poderão trocar mensagens diretas nem chamadas, e as mensagens dessa pessoa "
                               "ficam recolhidas nos grupos. Ela não é avisada."),
                QStringLiteral("Bloquear"));
            Operation op = [user] { return Backend::blockUser(user); };
            const QString ok = QStringLiteral("%1 foi bloqueado(a).").arg(name);
            if (yes && self)
                co_await run(std::move(op), ok);
        }
    }

    QCoro::Task<> editInfo()
    {
        QPointer<GroupInfoDialog> self(this);
        QPointer<QDialog> d = new QDialog(this);
        d->setObjectName(QStringLiteral("groupEditDialog"));
        d->setWindowTitle(QStringLiteral("Editar grupo"));
        auto *col = new QVBoxLayout(d);
        col->addWidget(label(QStringLiteral("Editar grupo"), "editTitle", d));
        col->addWidget(label(QStringLiteral("Nome do grupo"), "editNameLabel", d));
        auto *name = new QLineEdit(m_group->name, d);
        name->setObjectName(QStringLiteral("editName"));
        name->setAccessibleName(QStringLiteral("Nome do grupo"));
        name->setMaxLength(60);
        col->addWidget(name);
        col->addWidget(label(QStringLiteral("Descrição (opcional)"), "editDescriptionLabel", d));
        auto *description = new QPlainTextEdit(m_group->description.value_or(QString()), d);
        description->setObjectName(QStringLiteral("editDescription"));
        description->setAccessibleName(QStringLiteral("Descrição (opcional)"));
        description->setTabChangesFocus(true);
        description->setFixedHeight(80);
        col->addWidget(description);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *cancel = button(QStringLiteral("Cancelar"), "editCancel", "text", d);
        auto *save = button(QStringLiteral("Salvar"), "editSave", "filled", d);
        connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
        connect(save, &QPushButton::clicked, d, &QDialog::accept);
        row->addWidget(cancel);
        row->addWidget(save);
        col->addLayout(row);
        d->open();
        const int result = co_await qCoro(d.data(), &QDialog::finished);
        if (!d)
            co_return;
        const QString newName = name->text().trimmed();
        // At most 200 characters: longer text is cut as it would be by the field's limit.
        const QString newDescription = description->toPlainText().trimmed().left(200);
        d->deleteLater();
        if (result != QDialog::Accepted || !self)
            co_return;
        const QString conv = m_group->id;
        Operation op = [conv, newName, newDescription] { return Backend::updateGroup(conv, newName, newDescription); };
        const QString ok = QStringLiteral("Grupo atualizado.");
        co_await run(std::move(op), ok);
    }

    QCoro::Task<> changePhoto()
    {
        // Both pointers are taken before the file picker suspends. A cancelled or refused file
        // comes back as an empty path, and pickPhoto() has already shown the reason for a refusal.
        QPointer<GroupInfoDialog> self(this);
        const QPointer<HomeState> state(m_state);
        const std::optional<QString> path = co_await pickPhoto(state);
        if (!path || !self)
            co_return;
        // The binding stores the present avatar address, which is needed to delete the old picture
        // once the group points to the new one.
        Operation op = std::bind(&GroupInfoDialog::replacePhoto, m_group->id, *path, m_group->avatarUrl);
        const QString ok = QStringLiteral("Foto do grupo atualizada.");
        co_await run(std::move(op), ok);
    }
    // The order protects the current picture: upload, switch the group over, then delete the old
    // file. If either of the first two steps throws, the old file has not been touched. Being
    // static with arguments by value, the coroutine does not depend on the dialog.
    static QCoro::Task<> replacePhoto(QString conv, QString path, std::optional<QString> old)
    {
        const QString url = co_await Backend::uploadGroupAvatar(conv, path);
        co_await Backend::setGroupAvatar(conv, url);
        if (old)
            Backend::deleteGroupAvatar(*old); // in the background; its failure does not matter
    }

    // Starts without a confirmation. The old address is captured before run() clears it on the
    // server through dropPhoto().
    QCoro::Task<> removePhoto()
    {
        Operation op = std::bind(&GroupInfoDialog::dropPhoto, m_group->id, m_group->avatarUrl);
        const QString ok = QStringLiteral("Foto do grupo removida.");
        co_await run(std::move(op), ok);
    }
    static QCoro::Task<> dropPhoto(QString conv, std::optional<QString> old)
    {
        // The group lets go of the photo before the file is deleted, so a failure here leaves the
        // group with a picture that still exists.
        co_await Backend::setGroupAvatar(conv, std::nullopt);
        if (old)
            Backend::deleteGroupAvatar(*old);
    }

    QCoro::Task<> addMembers()
    {
        QPointer<GroupInfoDialog> self(this);
        // The candidates are the viewer's contacts minus the present members. With contacts A, B
        // and C and a group holding B, the list offers A and C.
        QSet<QString> inside;
        for (const GroupMember &m : m_state->members.value(m_group->id))
            inside.insert(m.userId);
        QList<ContactPtr> candidates;
        for (const ContactPtr &c : m_state->people)
            if (!inside.contains(c->id))
                candidates.append(c);
        if (candidates.isEmpty()) {
            m_state->toast(QStringLiteral("Todos os seus contatos já estão neste grupo."));
            co_return;
        }
        QPointer<QDialog> d = new QDialog(this);
        d->setObjectName(QStringLiteral("groupAddDialog"));
        d->setWindowTitle(QStringLiteral("Adicionar ao grupo"));
        auto *col = new QVBoxLayout(d);
        col->addWidget(label(QStringLiteral("Adicionar ao grupo"), "addTitle", d));
        auto *model = peopleChecks(candidates, d);
        col->addWidget(checkList(model, "addList", d));
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *cancel = button(QStringLiteral("Cancelar"), "addCancel", "text", d);
        auto *ok = button(QStringLiteral("Adicionar (0)"), "addConfirm", "filled", d);
        ok->setEnabled(false);
        // Every tick recounts the whole model, so the label and the enabled state cannot drift
        // from the boxes: two ticks give "Adicionar (2)", and clearing both disables the button
        // again.
        connect(model, &QStandardItemModel::itemChanged, ok, [model, ok] {
            const auto n = ticked(model).size();
            ok->setText(QStringLiteral("Adicionar (%1)").arg(n));
            ok->setEnabled(n > 0);
        });
        connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
        connect(ok, &QPushButton::clicked, d, &QDialog::accept);
        row->addWidget(cancel);
        row->addWidget(ok);
        col->addLayout(row);
        d->open();
        const int result = co_await qCoro(d.data(), &QDialog::finished);
        if (!d)
            co_return;
        // The model belongs to the picker, so the ids are read after the check on d and before
        // deletion is scheduled.
        const QStringList ids = ticked(model);
        d->deleteLater();
        if (result != QDialog::Accepted || !self || ids.isEmpty())
            co_return;
        const QString conv = m_group->id;
        Operation op = [conv, ids] { return Backend::addGroupMembers(conv, ids); };
        const QString done = QStringLiteral("Membros adicionados.");
        co_await run(std::move(op), done);
    }

    // A plain pointer without ownership. run() and changePhoto() wrap it in a QPointer before they
    // suspend.
    HomeState *m_state;
    ContactPtr m_group;
    // Changed only by run(); redraw() passes it on to the buttons, the progress bar and the
    // delegate.
    bool m_busy = false;
    AvatarView *m_avatar;
    QLabel *m_name, *m_count, *m_description, *m_membersTitle, *m_error;
    QPushButton *m_edit, *m_photo, *m_removePhoto, *m_add, *m_leave, *m_close;
    MembersModel *m_model;
    MembersDelegate *m_delegate;
    QListView *m_list;
    QProgressBar *m_progress;
};

// --- the create dialog ---

class CreateGroupDialog : public QDialog {
public:
    CreateGroupDialog(HomeState *state, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("createGroupDialog"));
        setWindowTitle(QStringLiteral("Novo grupo"));
        setModal(true);
        setMinimumWidth(420);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        auto *t = label(QStringLiteral("Novo grupo"), "createTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        m_name = new QLineEdit(this);
        m_name->setObjectName(QStringLiteral("groupNameField"));
        m_name->setPlaceholderText(QStringLiteral("Nome do grupo"));
        m_name->setAccessibleName(m_name->placeholderText());
        m_name->setMaxLength(60);
        col->addWidget(m_name);
        auto *counter = label(QStringLiteral("0/60"), "groupNameCounter", this);
        counter->setAlignment(Qt::AlignRight);
        counter->setProperty("mwRole", "muted");
        connect(m_name, &QLineEdit::textChanged, counter,
                [counter](const QString &s) { counter->setText(QStringLiteral("%1/60").arg(s.size())); });
        col->addWidget(counter);
        m_line = label(QString(), "groupPickedLine", this);
        col->addWidget(m_line);
        m_model = peopleChecks(state->people, this);
        m_list = checkList(m_model, "groupPeople", this);
        col->addWidget(m_list, 1);
        connect(m_model, &QStandardItemModel::itemChanged, this, [this] { redraw(); });
        m_error = label(QString(), "createError", this);
        m_error->setWordWrap(true);
        m_error->setStyleSheet(QStringLiteral("color: #E5484D;"));
        col->addWidget(m_error);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        m_cancel = button(QStringLiteral("Cancelar"), "createCancel", "text", this);
        m_create = button(QStringLiteral("Criar grupo"), "createConfirm", "filled", this);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_create, &QPushButton::clicked, this, [this] { submit(); });
        row->addWidget(m_cancel);
        row->addWidget(m_create);
        col->addLayout(row);
        redraw();
    }
    std::optional<QString> created;

protected:
    // Not dismissed by Escape while it runs; the name and ticks stay.
    void reject() override
    {
        // Escape, the cancel button and closing the window all arrive here, so this one test keeps
        // the dialog open while the request runs.
        if (!m_busy)
            QDialog::reject();
    }

private:
    void redraw()
    {
        m_line->setText(QStringLiteral("Adicionar contatos (%1 de 49)").arg(ticked(m_model).size()));
        m_error->setVisible(!m_error->text().isEmpty());
        m_name->setEnabled(!m_busy);
        m_list->setEnabled(!m_busy);
        m_cancel->setEnabled(!m_busy);
        m_create->setEnabled(!m_busy);
        m_create->setText(m_busy ? QStringLiteral("…") : QStringLiteral("Criar grupo"));
    }

    // Checks the name first and the contacts second, so one message shows at a time. The trimmed
    // name is tested, which means a name made only of spaces counts as empty.
    QCoro::Task<> submit()
    {
        const QString name = m_name->text().trimmed();
        const QStringList ids = ticked(m_model);
        if (name.isEmpty()) {
            m_error->setText(QStringLiteral("Dê um nome ao grupo."));
            redraw();
            co_return;
        }
        if (ids.isEmpty()) {
            m_error->setText(QStringLiteral("Escolha pelo menos um contato."));
            redraw();
            co_return;
        }
        // Set before the request and followed by a redraw, so the create button is already
        // disabled when the coroutine suspends and a second click cannot create another group.
        m_busy = true;
        m_error->clear();
        redraw();
        QPointer<CreateGroupDialog> self(this);
        try {
            const QString id = co_await Backend::createGroup(name, ids);
            if (!self)
                co_return;
            // The id must be stored before accept(), because accepting emits finished and wakes
            // the flow that reads it.
            created = id;
            m_busy = false;
            accept();
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            // The dialog stays open with the name and ticks intact, so the person can try again.
            m_error->setText(Backend::friendlyError(e));
            m_busy = false;
            redraw();
        }
    }

    QLineEdit *m_name;
    QLabel *m_line, *m_error;
    QStandardItemModel *m_model;
    QListView *m_list;
    QPushButton *m_cancel, *m_create;
    bool m_busy = false;
};

} // namespace

// Returns the message to show, or nothing when the file is accepted. The extension is checked
// before the size.
std::optional<QString> photoRefusal(const QFileInfo &file)
{
    static const QStringList kinds{QStringLiteral("png"), QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                   QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")};
    const QString name = file.fileName();
    // The last dot decides and case is ignored: "foto.final.PNG" gives "png" and passes, while a
    // name without a dot is refused.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0 || !kinds.contains(name.mid(dot + 1).toLower()))
        return QStringLiteral("Escolha um arquivo de imagem (PNG, JPG, WEBP...).");
    if (file.size() > kMaxPhotoBytes)
        return QStringLiteral("A foto passa de 8 MB. Escolha uma menor.");
    return std::nullopt;
}

// Yields an absolute path, or nothing when the person cancels, the state or dialog goes away, or
// the file is refused. Callers need no message of their own for a refusal.
QCoro::Task<std::optional<QString>> pickPhoto(QPointer<HomeState> state)
{
    if (!state)
        co_return std::nullopt;
    QPointer<QFileDialog> d = new QFileDialog(state->screen(), QStringLiteral("Escolher foto"));
    d->setFileMode(QFileDialog::ExistingFile);
    // The filter only narrows what the dialog lists; photoRefusal() still makes the decision on
    // the chosen file.
    d->setNameFilter(QStringLiteral("Imagens (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
    d->open();
    const int result = co_await qCoro(d.data(), &QDialog::finished);
    if (!d)
        co_return std::nullopt;
    const QStringList files = d->selectedFiles();
    d->deleteLater();
    if (result != QDialog::Accepted || files.isEmpty() || !state)
        co_return std::nullopt;
    // The state was tested just above because the refusal is shown through it.
    const QFileInfo file(files.first());
    if (const auto refusal = photoRefusal(file)) {
        state->toast(*refusal);
        co_return std::nullopt;
    }
    co_return file.absoluteFilePath();
}

// Opens the create dialog, then brings the new group into the lists and selects it. With no
// contacts it stops at a message, since the dialog requires at least one.
QCoro::Task<> createGroupFlow(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    if (state->people.isEmpty()) {
        state->toast(QStringLiteral("Adicione pelo menos um contato antes de criar um grupo."));
        co_return;
    }
    QPointer<CreateGroupDialog> d = new CreateGroupDialog(state, state->screen());
    d->open();
    // The cast gives qCoro the class that declares the finished signal.
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (!d)
        co_return;
    // The result is copied out before the dialog's deletion is scheduled, and later steps use only
    // this copy.
    const std::optional<QString> id = d->created;
    d->deleteLater();
    if (!id || !state || !state->shown())
        co_return;
    // Recorded before the reload, so the id is already in the set while the contacts are being
    // refreshed.
    state->createdGroups.insert(*id);
    co_await state->reloadContacts();
    if (!state || !state->shown())
        co_return;
    // selectedIndex is a position in all(), so the search has to follow the reload that brings the
    // group in. If the id is not found, the selection and tab stay as they were.
    const QList<ContactPtr> all = state->all();
    for (int i = 0; i < all.size(); ++i) {
        if (all[i]->id == *id) {
            state->selectedIndex = i;
            state->tab = QStringLiteral("Grupos");
            state->rebuild();
            break;
        }
    }
    state->toast(QStringLiteral("Grupo criado."));
}

// Fills state->members for one group. Without force a cached list is enough; with force it is
// fetched again. A fetch already under way makes either call return at once without waiting, so
// returning does not prove the list is new.
QCoro::Task<> ensureMembers(QPointer<HomeState> state, ContactPtr group, bool force)
{
    if (!state || !group || !group->isGroup)
        co_return;
    const QString id = group->id;
    if ((!force && state->members.contains(id)) || state->membersLoading.contains(id))
        co_return;
    // The mark is set before suspending so that overlapping calls for the same group do not send a
    // second request.
    state->membersLoading.insert(id);
    try {
        const QList<GroupMember> list = co_await Backend::groupMembers(id);
        // The list and the member count are stored together before rebuild(), so the screen is
        // built from matching values.
        if (state && state->shown()) {
            state->members.insert(id, list);
            group->memberCount = int(list.size());
            state->rebuild();
        }
    } catch (...) {
        // A failed fetch leaves the previous list in place.
    }
    // Runs after success and failure alike; a mark left behind would block every later fetch for
    // this group.
    if (state)
        state->membersLoading.remove(id);
}

// Offers the group actions and starts the chosen flow without waiting for it. A value that matches
// none of the three, such as one from a dismissed menu, does nothing.
QCoro::Task<> groupMenu(QPointer<HomeState> state, ContactPtr group)
{
    if (!state || !group)
        co_return;
    QList<Choice> choices;
    choices.append(Choice{QStringLiteral("info"), QStringLiteral("Informações do grupo"), Choice::plain});
    choices.append(Choice{QStringLiteral("clear"), QStringLiteral("Limpar conversa"), Choice::plain});
    choices.append(Choice{QString(), QString(), Choice::divider});
    choices.append(Choice{QStringLiteral("leave"), QStringLiteral("Sair do grupo"), Choice::danger});
    const QString v = co_await askChoice(state->screen(), group->name, QString(), choices, true);
    if (!state)
        co_return;
    if (v == QLatin1String("info"))
        groupInfoFlow(state, group);
    else if (v == QLatin1String("clear"))
        state->chat->clearChatFlow(state->targetOf(*group), false);
    else if (v == QLatin1String("leave"))
        leaveGroupFlow(state, group);
}

// Members are fetched before the dialog is built so that it opens with them. If the fetch fails,
// it opens with the list already held, or with none.
QCoro::Task<> groupInfoFlow(QPointer<HomeState> state, ContactPtr group)
{
    co_await ensureMembers(state, group, true);
    if (!state || !state->shown())
        co_return;
    // The dialog also serves as the receiver of the connection below, so Qt drops that connection
    // when it is destroyed and the raw pointer in the lambda is not used afterwards.
    QPointer<GroupInfoDialog> d = new GroupInfoDialog(state, group, state->screen());
    // The member list follows every reload while the dialog is open.
    QObject::connect(state.data(), &HomeState::rebuilt, d.data(), [raw = d.data()] { raw->redraw(); });
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (d)
        d->deleteLater();
}

// Asks first, then leaves, clears the local data and reloads the contacts. It is reached from both
// the group menu and the details dialog, and its question is attached to the main screen.
QCoro::Task<> leaveGroupFlow(QPointer<HomeState> state, ContactPtr group)
{
    if (!state || !group)
        co_return;
    const bool yes = co_await confirmAction(
        state->screen(), QStringLiteral("Sair do grupo?"),
        QStringLiteral("Você deixa de receber as mensagens de \"%1\" e de ver o histórico. Para voltar, um "
                       "administrador precisa te adicionar de novo.")
            .arg(group->name),
        QStringLiteral("Sair do grupo"));
    if (!yes || !state)
        co_return;
    try {
        // Nothing local is removed until the backend has confirmed; an error jumps to the handler
        // and leaves the conversation as it was.
        co_await Backend::leaveGroup(group->id);
        if (!state)
            co_return;
        // The four entries are keyed by the group id and go together, so messages, paging state
        // and members of a group that was left do not linger. The reload comes after them.
        state->messages.remove(group->id);
        state->historyLoaded.remove(group->id);
        state->hasMore.remove(group->id);
        state->members.remove(group->id);
        co_await state->reloadContacts();
        if (state && state->shown())
            state->toast(QStringLiteral("Você saiu do grupo."));
    } catch (const std::exception &e) {
        // This also reports an error thrown by the contact reload, when the group has already been
        // left and its local data is gone.
        if (state)
            state->toast(Backend::friendlyError(e));
    }
}

} // namespace mw
