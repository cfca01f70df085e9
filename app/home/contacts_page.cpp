#include "home/contacts_page.h"

#include "backend/backend.h"
#include "home/avatar.h"
#include "home/choice_dialog.h"
#include "home/home.h"
#include "home/home_state.h"
#include "shell/accessibility.h"
#include "ui/avatar_paint.h"
#include "ui/badge_paint.h"
#include "ui/busy_spinner.h"
#include "ui/theme.h"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QToolTip>
#include <QHelpEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

constexpr char16_t kAlternateEmail = 0xE0E6;
constexpr char16_t kRefresh = 0xE5D5;
constexpr char16_t kScheduleSend = 0xEA0A;
// Height of the visible card. sizeHint adds 8 to it, and the card is inset by 4 above and 4 below,
// so a 76 px row shows a 68 px card and neighbouring cards stand 8 px apart.
constexpr int kRowHeight = 68;
constexpr int kHeadingHeight = 34;

// The parent owns the label. The name is read as Latin-1, so object names passed here should stay
// plain ASCII.
QLabel *label(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

} // namespace

QString personHandle(const QString &username, const std::optional<QString> &kind)
{
    // An absent kind and a kind other than "company" both give the user name, so "ana" becomes
    // "@ana". For a company the user name is not shown at all.
    if (kind && *kind == QLatin1String("company"))
        return QStringLiteral("Conta institucional");
    return QStringLiteral("@") + username;
}

// --- the page's model ---

ContactsPageModel::ContactsPageModel(HomeState *state, QObject *parent) : QAbstractListModel(parent), m_state(state) {}

void ContactsPageModel::refresh()
{
    beginResetModel();
    m_rows.clear();
    const HomeState &s = *m_state;
    if (!s.incomingRequests.isEmpty()) {
        m_rows.append({PeopleRow::heading,
                       QStringLiteral("SOLICITAÇÕES RECEBIDAS (%1)").arg(s.incomingRequests.size()),
                       {},
                       {},
                       {}});
        for (const ContactEntry &e : s.incomingRequests)
            m_rows.append({PeopleRow::incoming, e.displayName, personHandle(e.username, e.verifiedKind), e, {}});
    }
    if (!s.outgoingRequests.isEmpty()) {
        m_rows.append({PeopleRow::heading, QStringLiteral("SOLICITAÇÕES ENVIADAS"), {}, {}, {}});
        for (const ContactEntry &e : s.outgoingRequests)
            m_rows.append({PeopleRow::outgoing, e.displayName, personHandle(e.username, e.verifiedKind), e, {}});
    }
    m_rows.append({PeopleRow::heading, QStringLiteral("MEUS CONTATOS (%1)").arg(s.people.size()), {}, {}, {}});
    for (const ContactPtr &c : s.people) {
        QString handle = personHandle(c->username, c->verifiedKind);
        if (!c->personalMessage.isEmpty())
            handle += QStringLiteral(" • ") + c->personalMessage;
        m_rows.append({PeopleRow::contact, c->name, handle, {}, c});
    }
    if (s.people.isEmpty())
        m_rows.append({PeopleRow::hint,
                       QStringLiteral("Você ainda não tem contatos. Clique em \"Adicionar contato\" e procure pelo "
                                      "nome de usuário de um amigo."),
                       {},
                       {},
                       {}});
    endResetModel();
}

int ContactsPageModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant ContactsPageModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const PeopleRow &r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return r.text;
    case Qt::AccessibleTextRole: return r.handle.isEmpty() ? r.text : r.text + QStringLiteral(", ") + r.handle;
    case KindRole: return int(r.kind);
    case HandleRole: return r.handle;
    case ButtonsRole:
        if (r.kind == PeopleRow::incoming)
            return QStringList{QStringLiteral("Recusar"), QStringLiteral("Aceitar")};
        if (r.kind == PeopleRow::outgoing)
            return QStringList{QStringLiteral("Solicitação enviada"), QStringLiteral("Cancelar")};
        if (r.kind == PeopleRow::contact)
            return QStringList{QStringLiteral("⋮")};
        return QStringList{};
    default: return {};
    }
}

// --- the painted rows ---

QList<QRect> peopleButtonRects(const QRect &row, const QStringList &labels)
{
    const QFontMetrics fm(Theme::font(13, QFont::DemiBold));
    QList<QRect> out;
    int right = row.right() - 18;
    for (qsizetype i = labels.size() - 1; i >= 0; --i) {
        const int w =
            labels[i] == QStringLiteral("⋮")
                ? 32
                : fm.horizontalAdvance(labels[i]) + 28 + (labels[i] == QStringLiteral("Solicitação enviada") ? 22 : 0);
        out.prepend(QRect(right - w, row.center().y() - 16, w, 32));
        right -= w + 8;
    }
    return out;
}

namespace {

constexpr int kAvatar = 42;
constexpr int kBadge = 14;

QFont rowNameFont() { return Theme::font(14, QFont::Bold); }

// The name and handle column of a row, between the avatar and the buttons.
QRect peopleTextRect(const QRect &card, const QStringList &buttons)
{
    const QList<QRect> rects = peopleButtonRects(card, buttons);
    const int left = card.left() + 14 + kAvatar + 14;
    const int right = rects.isEmpty() ? card.right() - 14 : rects.first().left() - 12;
    return QRect(left, card.top() + 12, right - left, card.height() - 24);
}

// The name's line, elided to leave room for the badge when there is a kind.
QString peopleName(const QRect &text, const QString &name, const std::optional<QString> &kind)
{
    const int room = text.width() - (kind ? kBadge + 4 : 0);
    return QFontMetrics(rowNameFont()).elidedText(name, Qt::ElideRight, qMax(0, room));
}

const ContactEntry *entryOf(const PeopleRow &r)
{
    return r.kind == PeopleRow::incoming || r.kind == PeopleRow::outgoing ? &r.entry : nullptr;
}

std::optional<QString> kindOf(const PeopleRow &r)
{
    if (r.kind == PeopleRow::contact && r.person)
        return r.person->verifiedKind;
    if (const ContactEntry *e = entryOf(r))
        return e->verifiedKind;
    return std::nullopt;
}

Picture pictureOf(const PeopleRow &r)
{
    if (r.kind == PeopleRow::contact && r.person)
        return Picture::remote(r.person->avatarUrl);
    if (const ContactEntry *e = entryOf(r))
        return Picture::remote(e->avatarUrl);
    return {};
}

} // namespace

QRect peopleBadgeRect(const QRect &card, const QString &name, const std::optional<QString> &kind,
                      const QStringList &buttons)
{
    if (!kind || !isBadgeKind(*kind))
        return {};
    const QRect text = peopleTextRect(card, buttons);
    const int nameWidth = QFontMetrics(rowNameFont()).horizontalAdvance(peopleName(text, name, kind));
    const int nameMid = text.top() + text.height() / 4;
    return QRect(text.left() + nameWidth + 4, nameMid - kBadge / 2, kBadge, kBadge);
}

ContactsPageDelegate::ContactsPageDelegate(HomeState *state, QObject *parent)
    : QStyledItemDelegate(parent), m_state(state)
{
}

QSize ContactsPageDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Heights depend on the kind alone: 34 for a heading, 56 for the hint and 76 for people. The
    // hint height is fixed, so its wrapped text has to fit in it at the width of the list.
    const auto kind = PeopleRow::Kind(index.data(ContactsPageModel::KindRole).toInt());
    if (kind == PeopleRow::heading)
        return {option.rect.width(), kHeadingHeight};
    if (kind == PeopleRow::hint)
        return {option.rect.width(), 56};
    return {option.rect.width(), kRowHeight + 8};
}

void ContactsPageDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const HomeState &s = *m_state;
    const auto *model = static_cast<const ContactsPageModel *>(index.model());
    const PeopleRow &r = model->row(index.row());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect area = option.rect.adjusted(24, 0, -24, 0);
    if (r.kind == PeopleRow::heading) {
        QFont f = Theme::font(11, QFont::Bold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
        p->setFont(f);
        p->setPen(s.muted());
        p->drawText(area.adjusted(4, 0, 0, -6), Qt::AlignLeft | Qt::AlignBottom, r.text);
        p->restore();
        return;
    }
    if (r.kind == PeopleRow::hint) {
        p->setFont(Theme::font(13));
        p->setPen(s.muted());
        p->drawText(area.adjusted(4, 4, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, r.text);
        p->restore();
        return;
    }
    const QRect card = area.adjusted(0, 4, 0, -4);
    QPainterPath path;
    path.addRoundedRect(card, 12, 12);
    p->fillPath(path,
                (option.state & QStyle::State_MouseOver) && r.kind == PeopleRow::contact ? s.selectedBg() : s.panel());
    p->setPen(QPen(s.line(), 1));
    p->drawPath(path);

    // Avatar with the person's picture, and the presence dot for contacts.
    const QRectF av(card.left() + 14, card.center().y() - kAvatar / 2.0, kAvatar, kAvatar);
    const QPixmap picture = ImageCache::instance()->get(pictureOf(r), kAvatar);
    if (r.kind == PeopleRow::contact) {
        const Contact &c = *r.person;
        std::optional<QColor> dot;
        if (c.online)
            dot = presenceColor(c.status);
        paintAvatar(*p, av, c.initial, c.color, picture, false, dot);
    } else {
        paintAvatar(*p, av, initialOf(r.entry.displayName), colorFor(r.entry.userId), picture, false, std::nullopt);
    }

    const QStringList buttons = index.data(ContactsPageModel::ButtonsRole).toStringList();
    const QList<QRect> rects = peopleButtonRects(card, buttons);
    const QRect text = peopleTextRect(card, buttons);
    const std::optional<QString> kind = kindOf(r);
    p->setPen(s.fg());
    p->setFont(rowNameFont());
    p->drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                peopleName(text, r.text, kind));
    if (const QRect badge = peopleBadgeRect(card, r.text, kind, buttons); !badge.isEmpty())
        paintVerifiedBadge(*p, badge, *kind);
    p->setPen(s.muted());
    p->setFont(Theme::font(12));
    p->drawText(text.adjusted(0, text.height() / 2, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(p->font()).elidedText(r.handle, Qt::ElideRight, text.width()));

    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const QRect b = rects[i];
        const QString &t = buttons[i];
        QPainterPath pill;
        pill.addRoundedRect(b, 16, 16);
        p->setFont(Theme::font(13, QFont::DemiBold));
        if (t == QLatin1String("Aceitar")) {
            p->fillPath(pill, s.accent);
            p->setPen(contrastOn(s.accent));
        } else if (t == QLatin1String("Solicitação enviada")) {
            QColor soft = s.accent;
            soft.setAlphaF(0.18);
            p->fillPath(pill, soft);
            // The accent as text, darkened or lightened until it reads on the card.
            p->setPen(readableOn(s.accent, s.panel()));
            p->setFont(Theme::iconFont(16));
            p->drawText(QRect(b.left() + 10, b.top(), 20, b.height()), Qt::AlignCenter, Theme::glyph(kScheduleSend));
            p->setFont(Theme::font(13, QFont::DemiBold));
            p->drawText(b.adjusted(30, 0, -8, 0), Qt::AlignCenter, t);
            continue;
        } else if (t == QStringLiteral("⋮")) {
            p->setPen(s.muted());
            p->setFont(Theme::iconFont(20));
            p->drawText(b, Qt::AlignCenter, Theme::glyph(icons::moreVert));
            continue;
        } else {
            p->setPen(readableOn(s.accent, s.panel()));
        }
        p->drawText(b, Qt::AlignCenter, t);
    }
    p->restore();
}

bool ContactsPageDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                       const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    auto *me = static_cast<QMouseEvent *>(event);
    if (me->button() != Qt::LeftButton)
        return false;
    const QRect card = option.rect.adjusted(24, 4, -24, -4);
    const QStringList labels = index.data(ContactsPageModel::ButtonsRole).toStringList();
    const PeopleRow &r = static_cast<const ContactsPageModel *>(index.model())->row(index.row());
    // The badge explains itself: its legend, with this kind marked.
    if (const QRect badge = peopleBadgeRect(card, r.text, kindOf(r), labels);
        !badge.isEmpty() && badge.adjusted(-3, -3, 3, 3).contains(me->position().toPoint())) {
        m_state->badgeLegendDialog(kindOf(r));
        return true;
    }
    const QList<QRect> rects = peopleButtonRects(card, labels);
    for (qsizetype i = 0; i < rects.size(); ++i) {
        if (rects[i].contains(me->position().toPoint())) {
            emit pressed(index.row(), int(i), me->globalPosition().toPoint());
            return true;
        }
    }
    if (card.contains(me->position().toPoint()))
        emit pressed(index.row(), -1, me->globalPosition().toPoint());
    return true;
}

bool ContactsPageDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                     const QModelIndex &index)
{
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const PeopleRow &r = static_cast<const ContactsPageModel *>(index.model())->row(index.row());
        const std::optional<QString> kind = kindOf(r);
        const QRect card = option.rect.adjusted(24, 4, -24, -4);
        const QRect badge =
            peopleBadgeRect(card, r.text, kind, index.data(ContactsPageModel::ButtonsRole).toStringList());
        if (!badge.isEmpty() && badge.adjusted(-3, -3, 3, 3).contains(event->pos())) {
            QToolTip::showText(event->globalPos(),
                               *kind == QLatin1String("company")
                                   ? QStringLiteral("Conta institucional verificada (toque para saber mais)")
                                   : QStringLiteral("Conta verificada (toque para saber mais)"),
                               view);
            return true;
        }
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// --- the page and the empty pane ---

namespace {

// What a row offers, by name: the buttons it draws, and for a contact the entries of
// its "Mais opções" menu and the tap that opens the conversation.
QStringList rowActionNames(const PeopleRow &r)
{
    switch (r.kind) {
    case PeopleRow::incoming: return {QStringLiteral("Aceitar"), QStringLiteral("Recusar")};
    case PeopleRow::outgoing: return {QStringLiteral("Cancelar")};
    case PeopleRow::contact:
        return {QStringLiteral("Abrir conversa"), QStringLiteral("Remover contato"), QStringLiteral("Denunciar"),
                QStringLiteral("Bloquear")};
    default: return {};
    }
}

void runRowAction(HomeState *state, const PeopleRow &r, const QString &name)
{
    QPointer<HomeState> guard(state);
    if (r.kind == PeopleRow::incoming) {
        if (name == QLatin1String("Aceitar") || name == QLatin1String("Recusar"))
            respondRequest(guard, r.entry, name == QLatin1String("Aceitar"));
    } else if (r.kind == PeopleRow::outgoing) {
        if (name == QLatin1String("Cancelar"))
            cancelRequest(guard, r.entry);
    } else if (r.kind == PeopleRow::contact) {
        const ContactPtr person = r.person;
        if (name == QLatin1String("Remover contato")) {
            removeContactFlow(guard, person);
        } else if (name == QLatin1String("Denunciar")) {
            // Reporting and blocking are the chat menu's own flows, for this person.
            state->reportFlow(state->targetOf(*person), std::nullopt);
        } else if (name == QLatin1String("Bloquear")) {
            state->blockFlow(state->targetOf(*person), true);
        } else if (name == QLatin1String("Abrir conversa")) {
            // The conversation with this person, in the "Conversas" section, in one rebuild.
            const int at = int(state->all().indexOf(person));
            if (at >= 0) {
                state->selectedIndex = at;
                state->tab = QStringLiteral("Conversas");
                state->rebuild();
            }
        }
    }
}

void contactMenu(HomeState *state, QListView *list, const PeopleRow &r, QPoint at)
{
    auto *menu = new QMenu(list);
    menu->setObjectName(QStringLiteral("contactMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<HomeState> guard(state);
    const PeopleRow row = r;
    const QStringList names = rowActionNames(r).mid(1);
    const char *const objectNames[] = {"removeContact", "reportContact", "blockContact"};
    for (qsizetype i = 0; i < names.size(); ++i) {
        QAction *a = menu->addAction(names[i]);
        a->setObjectName(QString::fromLatin1(objectNames[i]));
        const QString name = names[i];
        QObject::connect(a, &QAction::triggered, state, [guard, row, name] {
            if (guard)
                runRowAction(guard, row, name);
        });
    }
    menu->popup(at);
}

void onRowPressed(HomeState *state, ContactsPageModel *model, QListView *list, int row, int button, QPoint at)
{
    const PeopleRow r = model->row(row);
    const QStringList labels = model->data(model->index(row), ContactsPageModel::ButtonsRole).toStringList();
    if (r.kind == PeopleRow::contact) {
        if (button == 0)
            contactMenu(state, list, r, at);
        else
            runRowAction(state, r, QStringLiteral("Abrir conversa"));
    } else if (button >= 0 && button < labels.size()) {
        runRowAction(state, r, labels[button]);
    }
}

QPushButton *addContactButton(HomeState *state, QWidget *parent)
{
    auto *b =
        new QPushButton(Theme::icon(icons::personAdd, Qt::white, 18), QStringLiteral("Adicionar contato"), parent);
    b->setObjectName(QStringLiteral("addContactButton"));
    b->setProperty("mwRole", "filled");
    b->setCursor(Qt::PointingHandCursor);
    QPointer<HomeState> guard(state);
    QObject::connect(b, &QPushButton::clicked, state, [guard] { addContact(guard); });
    return b;
}

} // namespace

QWidget *buildContactsPage(HomeState *state, QWidget *parent)
{
    auto *page = new QWidget(parent);
    page->setObjectName(QStringLiteral("contactsPage"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 20, 0, 0);
    col->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(28, 0, 28, 0);
    auto *title = label(QStringLiteral("Contatos"), "contactsTitle", page);
    title->setFont(Theme::font(22, QFont::Bold));
    header->addWidget(title, 1);
    auto *refresh = Theme::iconButton(kRefresh, QStringLiteral("Atualizar"), page);
    refresh->setObjectName(QStringLiteral("contactsRefresh"));
    QPointer<HomeState> guard(state);
    QObject::connect(refresh, &QToolButton::clicked, state, [guard] {
        if (guard)
            guard->reloadContacts();
    });
    header->addWidget(refresh);
    header->addWidget(addContactButton(state, page));
    col->addLayout(header);

    auto *list = new QListView(page);
    list->setObjectName(QStringLiteral("contactsList"));
    list->setAccessibleName(QStringLiteral("Contatos e solicitações"));
    list->setFrameShape(QFrame::NoFrame);
    list->setMouseTracking(true);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *model = new ContactsPageModel(state, list);
    auto *delegate = new ContactsPageDelegate(state, list);
    list->setModel(model);
    list->setItemDelegate(delegate);
    col->addWidget(list, 1);
    // Pictures arrive after the rows; each one repaints the list.
    QObject::connect(ImageCache::instance(), &ImageCache::ready, list->viewport(), qOverload<>(&QWidget::update));
    model->refresh();
    QObject::connect(state, &HomeState::rebuilt, model, [model, list] {
        if (list->isVisible())
            model->refresh();
    });
    QObject::connect(
        delegate, &ContactsPageDelegate::pressed, list,
        [state, model, list](int row, int button, QPoint at) { onRowPressed(state, model, list, row, button, at); });
    // The painted buttons, for a screen reader and the keyboard.
    a11y::RowActions actions;
    actions.names = [model](const QModelIndex &i) { return rowActionNames(model->row(i.row())); };
    actions.primary = [model](const QModelIndex &i) {
        return model->row(i.row()).kind == PeopleRow::contact ? QStringLiteral("Abrir conversa") : QString();
    };
    actions.run = [state, model](const QModelIndex &i, const QString &name, QPoint) {
        runRowAction(state, model->row(i.row()), name);
    };
    a11y::setRowActions(list, std::move(actions));
    return page;
}

QWidget *buildNoContactsPane(HomeState *state, QWidget *parent)
{
    auto *pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("noContactsPane"));
    auto *col = new QVBoxLayout(pane);
    col->setSpacing(10);
    col->addStretch(1);
    auto *glyph = label(Theme::glyph(icons::group), "paneIcon", pane);
    glyph->setFont(Theme::iconFont(72));
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setProperty("mwRole", "muted");
    col->addWidget(glyph);
    auto *t = label(QStringLiteral("Nenhuma conversa ainda"), "paneTitle", pane);
    t->setFont(Theme::font(20, QFont::Bold));
    t->setAlignment(Qt::AlignCenter);
    col->addWidget(t);
    auto *l = label(QStringLiteral("Adicione amigos pelo nome de usuário para começar a conversar."), "paneText", pane);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setProperty("mwRole", "muted");
    col->addWidget(l);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(addContactButton(state, pane));
    row->addStretch(1);
    col->addLayout(row);
    auto *mine = label(QString(), "myUsernameLine", pane);
    mine->setAlignment(Qt::AlignCenter);
    mine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mine->setProperty("mwRole", "muted");
    col->addWidget(mine);
    auto *pass = label(QStringLiteral("Passe ele para seus amigos te encontrarem."), "myUsernameHint", pane);
    pass->setAlignment(Qt::AlignCenter);
    pass->setFont(Theme::font(12));
    col->addWidget(pass);
    col->addStretch(1);
    // The user name may be unknown when the pane is built, so this runs once now and again on each
    // rebuild. While the name is empty, both lines stay hidden instead of showing a bare "@".
    auto sync = [state, mine, pass] {
        const bool known = !state->myUsername.isEmpty();
        mine->setText(QStringLiteral("Seu nome de usuário: @") + state->myUsername);
        mine->setVisible(known);
        pass->setVisible(known);
    };
    sync();
    QObject::connect(state, &HomeState::rebuilt, pane, sync);
    return pane;
}

// --- confirmations ---

QCoro::Task<bool> confirmAction(QWidget *parent, QString title, QString body, QString action)
{
    QList<Choice> choices;
    choices.append(Choice{QStringLiteral("cancel"), QStringLiteral("Cancelar"), Choice::plain});
    choices.append(Choice{QStringLiteral("confirm"), action, Choice::danger});
    const QString chosen = co_await askChoice(parent, title, body, choices);
    // askChoice gives "" when the dialog is closed, so closing counts the same as "cancel" and
    // only the red button yields true.
    co_return chosen == QLatin1String("confirm");
}

// --- the add-contact dialog ---

namespace {

class AddContactDialog : public QDialog {
public:
    AddContactDialog(HomeState *state, QWidget *parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("addContactDialog"));
        setWindowTitle(QStringLiteral("Adicionar contato"));
        setModal(true);
        setMinimumWidth(440);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(10);
        auto *t = label(QStringLiteral("Adicionar contato"), "addContactTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        auto *intro = label(QStringLiteral("Digite o nome de usuário exato da pessoa."), "addContactIntro", this);
        intro->setProperty("mwRole", "muted");
        col->addWidget(intro);
        col->addWidget(label(QStringLiteral("Nome de usuário"), "queryLabel", this));
        m_query = new QLineEdit(this);
        m_query->setObjectName(QStringLiteral("contactQuery"));
        m_query->setPlaceholderText(QStringLiteral("ex.: fulano.tal"));
        m_query->setAccessibleName(QStringLiteral("Nome de usuário"));
        m_query->addAction(Theme::icon(kAlternateEmail, QColor(0x8A94A6), 18), QLineEdit::LeadingPosition)
            ->setText(QStringLiteral("Nome de usuário"));
        // Typed and pasted text keeps only the characters of a user name.
        m_query->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9._@]*")), m_query));
        QAction *search =
            m_query->addAction(Theme::icon(icons::search, QColor(0x238BE8), 18), QLineEdit::TrailingPosition);
        search->setObjectName(QStringLiteral("contactSearch"));
        search->setToolTip(QStringLiteral("Procurar"));
        search->setText(QStringLiteral("Procurar"));
        connect(search, &QAction::triggered, this, [this] { doSearch(); });
        connect(m_query, &QLineEdit::returnPressed, this, [this] { doSearch(); });
        col->addWidget(m_query);

        m_spinner = new BusySpinner(22, this);
        m_spinner->setObjectName(QStringLiteral("contactBusy"));
        col->addWidget(m_spinner, 0, Qt::AlignHCenter);
        m_none = label(QStringLiteral("Nenhum usuário com esse nome de usuário."), "contactNone", this);
        m_none->setProperty("mwRole", "muted");
        col->addWidget(m_none);

        m_card = new QWidget(this);
        m_card->setObjectName(QStringLiteral("foundCard"));
        Theme::setRole(m_card, "card");
        auto *row = new QHBoxLayout(m_card);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        m_avatar = new AvatarView(44, m_card);
        row->addWidget(m_avatar);
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        m_name = label(QString(), "foundName", m_card);
        m_name->setFont(Theme::font(15, QFont::Bold));
        names->addWidget(m_name);
        m_handle = label(QString(), "foundHandle", m_card);
        m_handle->setProperty("mwRole", "muted");
        names->addWidget(m_handle);
        row->addLayout(names, 1);
        m_action = new QPushButton(m_card);
        m_action->setObjectName(QStringLiteral("foundAction"));
        m_action->setProperty("mwRole", "filled");
        m_action->setCursor(Qt::PointingHandCursor);
        // Enter in the field searches; it must not press a button of the dialog.
        m_action->setAutoDefault(false);
        connect(m_action, &QPushButton::clicked, this, [this] { doSend(); });
        row->addWidget(m_action);
        col->addWidget(m_card);

        m_message = label(QString(), "contactMessage", this);
        m_message->setWordWrap(true);
        col->addWidget(m_message);

        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto *close = new QPushButton(QStringLiteral("Fechar"), this);
        close->setObjectName(QStringLiteral("contactClose"));
        close->setProperty("mwRole", "text");
        close->setAutoDefault(false);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        buttons->addWidget(close);
        col->addLayout(buttons);
        redraw();
        m_query->setFocus();
    }

private:
    // Derives the whole changeable part of the dialog from m_busy, m_searched, m_found and
    // m_messageText. Code that changes one of these has to call it afterwards. A failed search
    // leaves m_searched false, so the error appears without the "no such user" line.
    void redraw()
    {
        m_spinner->setVisible(m_busy);
        m_none->setVisible(!m_busy && m_searched && !m_found);
        m_card->setVisible(m_found.has_value());
        if (m_found) {
            const FoundProfile &f = *m_found;
            m_avatar->set(initialOf(f.displayName), colorFor(f.userId), Picture::remote(f.avatarUrl));
            m_name->setText(f.displayName);
            m_handle->setText(personHandle(f.username, f.verifiedKind));
            // These values stand for a relation that matches none of the cases below. Only "none"
            // and "pending_received" enable the button, and not while a call is running, so a
            // second click cannot start another send.
            QString text = QStringLiteral("Este é você");
            bool enabled = false;
            if (f.relation == QLatin1String("none")) {
                text = QStringLiteral("Enviar solicitação");
                enabled = true;
            } else if (f.relation == QLatin1String("pending_received")) {
                text = QStringLiteral("Aceitar solicitação");
                enabled = true;
            } else if (f.relation == QLatin1String("pending_sent")) {
                text = QStringLiteral("Solicitação enviada");
            } else if (f.relation == QLatin1String("blocked")) {
                text = QStringLiteral("Você bloqueou esta pessoa");
            } else if (f.relation == QLatin1String("contact")) {
                text = QStringLiteral("Já é seu contato");
            }
            m_action->setText(text);
            m_action->setEnabled(enabled && !m_busy);
        }
        m_message->setVisible(m_messageText.has_value());
        m_message->setText(m_messageText.value_or(QString()));
        // Shown and hidden parts change the needed height, so the window is fitted again, never
        // narrower than the minimum width of 440.
        adjustSize();
    }

    QCoro::Task<> doSearch()
    {
        // "@Fulano.Tal" is looked up as "fulano.tal". Every "@" is removed, not just a leading
        // one, so a lone "@" ends up empty and nothing is searched.
        const QString name = m_query->text().trimmed().toLower().remove(u'@');
        if (name.isEmpty() || m_busy)
            co_return;
        // Set before the await, because the event loop keeps running during the lookup and another
        // Enter would otherwise start a second one. The old result is cleared as well, so the card
        // does not show the previous person meanwhile.
        m_busy = true;
        m_messageText.reset();
        m_found.reset();
        m_searched = false;
        redraw();
        // Closing the dialog during the lookup gets it deleted by addContact. Both the normal path
        // and the catch therefore test self before they touch a member.
        QPointer<AddContactDialog> self(this);
        try {
            std::optional<FoundProfile> found = co_await Backend::findProfile(name);
            if (!self)
                co_return;
            m_found = std::move(found);
            m_searched = true;
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            m_messageText = Backend::friendlyError(e);
        }
        m_busy = false;
        redraw();
    }

    QCoro::Task<> doSend()
    {
        if (!m_found || m_busy)
            co_return;
        m_busy = true;
        redraw();
        // Copies taken before the first await: the profile is replaced further down, and the
        // dialog may be gone by then. Until self is tested, the code after the awaits uses only
        // these locals.
        const FoundProfile before = *m_found;
        QPointer<AddContactDialog> self(this);
        QPointer<HomeState> state(m_state);
        try {
            // Serves both labels of the button: "Aceitar solicitação" also sends a request, and
            // the "accepted" result is the one reported when the other person had already invited
            // the user.
            const QString result = co_await Backend::sendRequest(before.username);
            // Done before self is tested, so the contact lists are reloaded even if the dialog was
            // closed while the request was under way.
            if (state)
                co_await state->reloadContacts();
            // Looks the person up again so that the button follows the new relation, for instance
            // from "none" to a disabled "pending_sent". If one of these awaits throws, the earlier
            // profile stays on the card beside the error text.
            std::optional<FoundProfile> again = co_await Backend::findProfile(before.username);
            if (!self)
                co_return;
            m_found = std::move(again);
            m_messageText = sentFor(result, before.displayName);
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            m_messageText = Backend::friendlyError(e);
        }
        m_busy = false;
        redraw();
    }

    // Maps the gateway's result codes to messages. A code not listed here falls through to the
    // "user not found" text, so a new code needs its own case.
    static QString sentFor(const QString &result, const QString &name)
    {
        if (result == QLatin1String("sent"))
            return QStringLiteral("Solicitação enviada! Quando %1 aceitar, o contato aparece na sua lista.").arg(name);
        if (result == QLatin1String("accepted"))
            return QStringLiteral("%1 já tinha convidado você: agora vocês são contatos! 🎉").arg(name);
        if (result == QLatin1String("already_sent"))
            return QStringLiteral("Você já enviou uma solicitação para essa pessoa.");
        if (result == QLatin1String("already_contact"))
            return QStringLiteral("Essa pessoa já é seu contato.");
        if (result == QLatin1String("you_blocked"))
            return QStringLiteral("Você bloqueou esta pessoa. Desbloqueie em Configurações > Privacidade e segurança "
                                  "para enviar um convite.");
        if (result == QLatin1String("self"))
            return QStringLiteral("Esse é você mesmo 🙂");
        return QStringLiteral("Não encontrei esse usuário.");
    }

    HomeState *m_state;
    QLineEdit *m_query;
    BusySpinner *m_spinner;
    QLabel *m_none;
    QWidget *m_card;
    AvatarView *m_avatar;
    QLabel *m_name;
    QLabel *m_handle;
    QPushButton *m_action;
    QLabel *m_message;
    // Empty before a search, during one and when nobody was found; m_searched tells the last case
    // from the other two.
    std::optional<FoundProfile> m_found;
    // Has a value only when there is something to say; without one the message label is hidden and
    // takes no space.
    std::optional<QString> m_messageText;
    bool m_busy = false;
    bool m_searched = false;
};

} // namespace

QCoro::Task<> addContact(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    // The screen owns the dialog and may destroy it while this coroutine waits, hence the QPointer
    // and the test after the await.
    QPointer<QDialog> dialog = new AddContactDialog(state, state->screen());
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    // Closing a dialog only hides it, so it is deleted here. deleteLater is used because execution
    // may resume from within the dialog's own finished signal, where a direct delete would destroy
    // the sender.
    if (dialog)
        dialog->deleteLater();
}

// --- request and removal flows ---

QCoro::Task<> respondRequest(QPointer<HomeState> state, ContactEntry entry, bool accept)
{
    try {
        // Declining uses the same gateway call as cancelling a request and removing a contact; the
        // entry's contactId names the relation in all three.
        if (accept)
            co_await Backend::acceptRequest(entry.contactId);
        else
            co_await Backend::removeContact(entry.contactId);
        if (!state)
            co_return;
        // The toast comes after the reload, so the lists are up to date when the user reads it.
        // The state is tested after each await, as it may have been destroyed in between.
        co_await state->reloadContacts();
        if (!state)
            co_return;
        state->toast(accept ? entry.displayName + QStringLiteral(" agora é seu contato.")
                            : QStringLiteral("Solicitação recusada."));
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
    }
}

QCoro::Task<> cancelRequest(QPointer<HomeState> state, ContactEntry entry)
{
    try {
        co_await Backend::removeContact(entry.contactId);
        if (!state)
            co_return;
        co_await state->reloadContacts();
        // A failed call or a failed reload skips this and shows the error text instead.
        if (state)
            state->toast(QStringLiteral("Solicitação cancelada."));
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
    }
}

QCoro::Task<> removeContactFlow(QPointer<HomeState> state, ContactPtr person)
{
    if (!state || !person)
        co_return;
    const QString name = person->name;
    // The two-argument arg() fills both places in one pass. With chained calls, a name that
    // contains "%2" would have the user name inserted into it.
    const bool ok = co_await confirmAction(
        state->screen(), QStringLiteral("Remover %1?").arg(name),
        QStringLiteral("%1 (@%2) sai da sua lista de contatos. Para voltar a conversar, será preciso enviar um novo "
                       "convite.")
            .arg(name, person->username),
        QStringLiteral("Remover"));
    // contactId is read only after the answer, because the shared entry can be updated while the
    // question is open. Without an id there is nothing to remove, and the flow ends silently.
    if (!ok || !state || !person->contactId)
        co_return;
    try {
        co_await Backend::removeContact(*person->contactId);
        if (!state)
            co_return;
        // The three stores are keyed by the person's id and are dropped together, only once the
        // gateway has accepted the removal. If that call throws, control goes to the catch and
        // they stay as they were.
        state->messages.remove(person->id);
        state->historyLoaded.remove(person->id);
        state->hasMore.remove(person->id);
        co_await state->reloadContacts();
        if (state)
            state->toast(QStringLiteral("Contato removido."));
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
    }
}

QCoro::Task<> profileDetails(QPointer<HomeState> state, ContactPtr person)
{
    if (!state || !person)
        co_return;
    QList<Choice> choices;
    choices.append(Choice{QStringLiteral("close"), QStringLiteral("Fechar"), Choice::filled});
    // Read once when the dialog opens, so a change of presence while it is shown does not appear.
    // Everyone who is not online gets the same "Visto recentemente", whatever the time of the last
    // visit.
    const QString presence = person->online ? QStringLiteral("Online") : QStringLiteral("Visto recentemente");
    co_await askChoice(state->screen(), person->name, QStringLiteral("Presença: ") + presence, choices);
}

} // namespace mw
