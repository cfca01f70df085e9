// The main screen's layout: title bar, sidebar (profile, search, sections,
// list), the main pane chosen by the section, the status bar and the toast
// layer above everything.

#include "home/home_state.h"
#include "calls/home_calls.h"

#include "home/avatar.h"
#include "home/calls_tab.h"
#include "home/contacts_page.h"
#include "home/groups_flow.h"
#include "home/settings_page.h"
#include "ui/badge_paint.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/toast_layer.h"
#include "shell/accessibility.h"
#include "shell/build_settings.h"
#include "shell/desktop_window_frame.h"
#include "ui/theme.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace mw {

namespace {

constexpr int kTitleBarHeight = 53;
constexpr int kStatusBarHeight = 29;
constexpr int kSidebarWidth = 320;
constexpr char16_t kExpandMore = 0xE5CF;
constexpr char16_t kCloudDone = 0xE2BF;
constexpr char16_t kCloudOff = 0xE2C1;
constexpr char16_t kGroupAdd = 0xE7F0;

// The name is both the visible label and the key that HomeState::tab is compared with, so changing
// a text here means changing the comparisons in selectTab(), openEntry(), mainPaneChoice() and the
// refresh methods too. It is read as UTF-8 because one of the names has accents; the object name
// is plain ASCII.
struct Section {
    const char *name;
    const char *object;
    char16_t icon;
};
// The array order is the order of the rows in the sidebar.
const Section kSections[] = {
    {"Conversas", "sectionConversas", icons::chat},
    {"Contatos", "sectionContatos", icons::contacts},
    {"Grupos", "sectionGrupos", icons::group},
    {"Chamadas", "sectionChamadas", icons::call},
    {"Configurações", "sectionConfiguracoes", icons::settings},
};

// One of the five section rows; paints itself from the state.
class SectionRow : public QWidget {
public:
    SectionRow(HomeState *state, const Section &s, QWidget *parent)
        : QWidget(parent), m_state(state), m_name(QString::fromUtf8(s.name)), m_icon(s.icon)
    {
        setObjectName(QString::fromLatin1(s.object));
        setAccessibleName(m_name);
        setFixedHeight(42);
        setCursor(Qt::PointingHandCursor);
        // A tab of the sidebar for the keyboard and screen readers.
        setFocusPolicy(Qt::StrongFocus);
        // The lambda compares with the state's tab when it is called, so the row keeps no selected
        // flag of its own that could go stale.
        a11y::setRole(this, QAccessible::PageTab, [this] { return m_state->tab == m_name; });
    }
    const QString &name() const { return m_name; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool selected = m_state->tab == m_name;
        const QRectF r = QRectF(rect()).adjusted(8, 1, -8, -1);
        if (selected) {
            QPainterPath path;
            path.addRoundedRect(r, 10, 10);
            p.fillPath(path, m_state->selectedBg());
            p.fillRect(QRectF(r.left(), r.top() + 6, 3, r.height() - 12), QColor::fromRgba(0xFF64D8F5));
        }
        if (hasFocus()) {
            p.setPen(QPen(m_state->accent, 2));
            p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 10, 10);
        }
        // The chosen accent as text reads on the selected row (a light accent darkened there).
        const QColor accentInk = readableOn(m_state->accent, m_state->selectedBg());
        const QColor ink = selected ? accentInk : m_state->fg();
        p.setPen(selected ? accentInk : m_state->muted());
        p.setFont(Theme::iconFont(20));
        p.drawText(QRectF(r.left() + 14, r.top(), 24, r.height()), Qt::AlignCenter, Theme::glyph(m_icon));
        p.setPen(ink);
        p.setFont(Theme::font(14, selected ? QFont::DemiBold : QFont::Normal));
        p.drawText(QRectF(r.left() + 50, r.top(), r.width() - 100, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   m_name);
        const int requests = int(m_state->incomingRequests.size());
        if (m_name == QLatin1String("Contatos") && requests > 0) {
            const QString n = QString::number(requests);
            const QRectF pill(r.right() - 38, r.center().y() - 10, 26, 20);
            p.setPen(Qt::NoPen);
            p.setBrush(m_state->accent);
            p.drawRoundedRect(pill, 10, 10);
            p.setPen(contrastOn(m_state->accent));
            p.setFont(Theme::font(11, QFont::Bold));
            p.drawText(pill, Qt::AlignCenter, n);
        }
    }
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            m_state->selectTab(m_name);
    }
    void keyPressEvent(QKeyEvent *e) override
    {
        if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
            m_state->selectTab(m_name);
        else
            QWidget::keyPressEvent(e);
    }
    void focusInEvent(QFocusEvent *e) override
    {
        QWidget::focusInEvent(e);
        update();
    }
    void focusOutEvent(QFocusEvent *e) override
    {
        QWidget::focusOutEvent(e);
        update();
    }

private:
    HomeState *m_state;
    QString m_name;
    char16_t m_icon;
};

// The own profile row; a click opens the profile.
class ProfileRow : public QWidget {
public:
    ProfileRow(std::function<void()> onClick, QWidget *parent) : QWidget(parent), m_onClick(std::move(onClick))
    {
        setObjectName(QStringLiteral("profileRow"));
        setCursor(Qt::PointingHandCursor);
        // The way to the profile editor, for the keyboard and screen readers too.
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(QStringLiteral("Editar perfil"));
        a11y::setRole(this, QAccessible::Button);
    }

protected:
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton && m_onClick)
            m_onClick();
    }
    void keyPressEvent(QKeyEvent *e) override
    {
        if ((e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && m_onClick)
            m_onClick();
        else
            QWidget::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(0xFF64D8F5), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(6, 1, -6, -1), 10, 10);
    }
    void focusInEvent(QFocusEvent *e) override
    {
        QWidget::focusInEvent(e);
        update();
    }
    void focusOutEvent(QFocusEvent *e) override
    {
        QWidget::focusOutEvent(e);
        update();
    }

private:
    std::function<void()> m_onClick;
};

// A plain widget that paints one colour and a right-hand line.
class Panel : public QWidget {
public:
    // Both colours are functions called at each paint, so a theme change needs a repaint and no
    // new panel. The fill must be set, as calling an empty std::function throws; an empty edge
    // means no line.
    Panel(std::function<QColor()> fill, std::function<QColor()> edge, QWidget *parent)
        : QWidget(parent), m_fill(std::move(fill)), m_edge(std::move(edge))
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_fill());
        if (m_edge)
            p.fillRect(QRect(width() - 1, 0, 1, height()), m_edge());
    }

private:
    std::function<QColor()> m_fill, m_edge;
};

// Paints one fixed blue in both themes, which is why buildStatusBar() gives its labels their own
// light colour instead of the themed one.
class StatusBar : public QWidget {
public:
    explicit StatusBar(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(0xFF173E78));
    }
};

// The object name is more than a tag: the style sheet in restyle() selects labels by it, and
// refreshMainPane() finds the title and text of a pane through it. The parent owns the label.
QLabel *label(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

} // namespace

// Builds the widgets once, then lets rebuild() fill them from the state, so the builders can leave
// names and texts empty. The title bar and status bar have fixed heights and the row between takes
// the rest: a window 800 high leaves 800 - 53 - 29 = 718 for the sidebar and main pane.
void HomeState::buildLayout()
{
    Home *home = m_screen;
    auto *col = new QVBoxLayout(home);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *title = new TitleBar(home);
    title->setFixedHeight(kTitleBarHeight);
    col->addWidget(title);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSidebar());
    row->addWidget(buildMainPane(), 1);
    col->addLayout(row, 1);
    col->addWidget(buildStatusBar());

    // Created after the other children because Qt stacks a new child above its existing siblings.
    // It also has to precede rebuild(), which syncs it.
    view.toastLayer = new ToastLayer(this, home);
    rebuild();
}

QWidget *HomeState::buildSidebar()
{
    auto *bar = new Panel([this] { return panel(); }, [this] { return line(); }, m_screen);
    bar->setObjectName(QStringLiteral("sidebar"));
    bar->setFixedWidth(kSidebarWidth);
    view.sidebar = bar;
    auto *col = new QVBoxLayout(bar);
    col->setContentsMargins(0, 14, 0, 0);
    col->setSpacing(6);

    // 1. Own profile.
    auto *profile = new ProfileRow([this] { editProfile(QPointer<HomeState>(this)); }, bar);
    auto *prow = new QHBoxLayout(profile);
    prow->setContentsMargins(16, 4, 16, 4);
    prow->setSpacing(12);
    view.profileAvatar = new AvatarView(46, profile);
    view.profileAvatar->setObjectName(QStringLiteral("profileAvatar"));
    prow->addWidget(view.profileAvatar);
    auto *pcol = new QVBoxLayout;
    pcol->setSpacing(2);
    view.profileNameHolder = new QWidget(profile);
    auto *holder = new QHBoxLayout(view.profileNameHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    pcol->addWidget(view.profileNameHolder);
    view.profileStatus = label(QString(), "profileStatus", profile);
    view.profileStatus->setFont(Theme::font(12));
    pcol->addWidget(view.profileStatus);
    prow->addLayout(pcol, 1);
    auto *arrow = label(Theme::glyph(kExpandMore), "profileArrow", profile);
    arrow->setFont(Theme::iconFont(20));
    prow->addWidget(arrow);
    col->addWidget(profile);

    // 2. Search.
    searchController = new QLineEdit(bar);
    searchController->setObjectName(QStringLiteral("searchBox"));
    searchController->setPlaceholderText(QStringLiteral("Pesquisar no Murmelwick"));
    searchController->setAccessibleName(QStringLiteral("Pesquisar no Murmelwick"));
    searchController->setClearButtonEnabled(true);
    if (auto *clear = searchController->findChild<QAction *>(QStringLiteral("_q_qlineeditclearaction")))
        clear->setText(QStringLiteral("Limpar pesquisa"));
    searchController->addAction(Theme::icon(icons::search, QColor::fromRgba(0xFF8793A5)), QLineEdit::LeadingPosition)
        ->setText(QStringLiteral("Pesquisar"));
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(14, 6, 14, 6);
    searchRow->addWidget(searchController);
    col->addLayout(searchRow);
    QObject::connect(searchController, &QLineEdit::textChanged, this, [this] { rebuild(); });
    // Ctrl+F searches from anywhere in the main screen.
    auto *find = new QShortcut(QKeySequence::Find, m_screen);
    QObject::connect(find, &QShortcut::activated, searchController, [this] {
        searchController->setFocus(Qt::ShortcutFocusReason);
        searchController->selectAll();
    });

    // 3. Sections.
    for (const Section &s : kSections) {
        auto *r = new SectionRow(this, s, bar);
        view.sectionRows.append(r);
        col->addWidget(r);
    }

    // 4. Header of the list.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(22, 12, 14, 2);
    view.listHeader = label(QString(), "listHeader", bar);
    view.listHeader->setFont(Theme::font(11, QFont::Bold));
    header->addWidget(view.listHeader, 1);
    view.listHeaderButton = new QToolButton(bar);
    view.listHeaderButton->setObjectName(QStringLiteral("listHeaderButton"));
    view.listHeaderButton->setFont(Theme::iconFont(20));
    view.listHeaderButton->setAutoRaise(true);
    view.listHeaderButton->setCursor(Qt::PointingHandCursor);
    QObject::connect(view.listHeaderButton, &QToolButton::clicked, this, [this] {
        if (tab == QLatin1String("Grupos"))
            createGroupFlow(QPointer<HomeState>(this));
        else
            addContact(QPointer<HomeState>(this));
    });
    header->addWidget(view.listHeaderButton);
    col->addLayout(header);

    // 5. The list area.
    view.listArea = new QStackedWidget(bar);
    view.listArea->setObjectName(QStringLiteral("listArea"));
    view.list = new QListView(view.listArea);
    view.list->setObjectName(QStringLiteral("conversationList"));
    view.list->setFrameShape(QFrame::NoFrame);
    view.list->setMouseTracking(true);
    view.list->setUniformItemSizes(true);
    view.list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.list->setSelectionMode(QAbstractItemView::NoSelection);
    // A tab stop: the arrows walk the rows, Enter opens one.
    view.list->setFocusPolicy(Qt::StrongFocus);
    view.list->setAccessibleName(QStringLiteral("Conversas"));
    view.list->viewport()->setAutoFillBackground(false);
    view.list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    view.listModel = new ConversationListModel(this, view.list);
    view.list->setModel(view.listModel);
    view.list->setItemDelegate(new ConversationDelegate(this, view.list));
    QObject::connect(view.list, &QListView::clicked, this, [this](const QModelIndex &i) {
        if (ContactPtr c = view.listModel->entryAt(i.row()))
            openEntry(c);
    });
    QObject::connect(view.list, &QListView::activated, this, [this](const QModelIndex &i) {
        if (ContactPtr c = view.listModel->entryAt(i.row()))
            openEntry(c);
    });
    QObject::connect(ImageCache::instance(), &ImageCache::ready, view.list->viewport(), qOverload<>(&QWidget::update));
    view.listArea->addWidget(view.list);
    auto *settingsNote = label(QStringLiteral("Configurações abertas ao lado →"), "settingsNote", view.listArea);
    settingsNote->setAlignment(Qt::AlignCenter);
    view.listArea->addWidget(settingsNote);
    view.listArea->addWidget(buildCallsSidebar(this, view.listArea));
    col->addWidget(view.listArea, 1);
    return bar;
}

// Builds a centred icon, title and text between two stretches, the last of which mainPaneWidget()
// counts on when it adds a button. The pane is a child of the main pane's stack, so that stack
// must exist already, but becoming one of its pages is left to the caller.
QWidget *HomeState::placeholderPane(const QString &name, char16_t icon, const QString &title, const QString &text)
{
    auto *pane = new QWidget(view.mainPane);
    pane->setObjectName(name);
    auto *col = new QVBoxLayout(pane);
    col->addStretch(1);
    auto *glyph = label(Theme::glyph(icon), "paneIcon", pane);
    glyph->setFont(Theme::iconFont(64));
    glyph->setAlignment(Qt::AlignCenter);
    col->addWidget(glyph);
    auto *t = label(title, "paneTitle", pane);
    t->setFont(Theme::font(20, QFont::Bold));
    t->setAlignment(Qt::AlignCenter);
    col->addWidget(t);
    auto *l = label(text, "paneText", pane);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    col->addWidget(l);
    col->addStretch(1);
    return pane;
}

QWidget *HomeState::buildMainPane()
{
    view.mainPane = new QStackedWidget(m_screen);
    view.mainPane->setObjectName(QStringLiteral("mainPane"));
    // The stack is assigned to view first because the panes take it as their parent. Making the
    // chat pane now means its widgets in view exist before the first rebuild(), whichever pane
    // that one shows.
    mainPaneWidget(QStringLiteral("chat"));
    return view.mainPane;
}

// The panes are made when first shown: a start shows one of them.
QWidget *HomeState::mainPaneWidget(const QString &key)
{
    if (QWidget *w = view.panes.value(key))
        return w;
    QWidget *w = nullptr;
    if (key == QLatin1String("settings"))
        w = settingsPage();
    else if (key == QLatin1String("calls"))
        w = buildCallsPane(this, view.mainPane);
    else if (key == QLatin1String("emptyGroups")) {
        w = placeholderPane(QStringLiteral("groupsEmptyPane"), icons::group, QString(), QString());
        auto *create = new QPushButton(QStringLiteral("Criar grupo"), w);
        create->setObjectName(QStringLiteral("createGroupButton"));
        create->setProperty("mwRole", "filled");
        create->setCursor(Qt::PointingHandCursor);
        QObject::connect(create, &QPushButton::clicked, this, [this] { createGroupFlow(QPointer<HomeState>(this)); });
        static_cast<QVBoxLayout *>(w->layout())->insertWidget(w->layout()->count() - 1, create, 0, Qt::AlignHCenter);
    } else if (key == QLatin1String("contacts"))
        w = buildContactsPage(this, view.mainPane);
    else if (key == QLatin1String("noContacts"))
        w = buildNoContactsPane(this, view.mainPane);
    else
        w = buildChatPane();
    view.panes.insert(key, w);
    view.mainPane->addWidget(w);
    return w;
}

QWidget *HomeState::buildChatPane()
{
    auto *pane = new QWidget(view.mainPane);
    pane->setObjectName(QStringLiteral("conversationPane"));
    auto *col = new QVBoxLayout(pane);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto *header = new Panel([this] { return panel(); }, {}, pane);
    header->setObjectName(QStringLiteral("chatHeader"));
    header->setFixedHeight(78);
    view.chatHeader = header;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(12);
    view.chatAvatar = new AvatarView(44, header);
    view.chatAvatar->setObjectName(QStringLiteral("chatAvatar"));
    row->addWidget(view.chatAvatar);
    auto *text = new QVBoxLayout;
    text->setSpacing(1);
    // The name and its lines stay together, centred in the header's height.
    text->addStretch(1);
    view.chatNameHolder = new QWidget(header);
    view.chatNameHolder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *holder = new QHBoxLayout(view.chatNameHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    text->addWidget(view.chatNameHolder);
    view.chatStatus = label(QString(), "chatStatus", header);
    view.chatStatus->setFont(Theme::font(12));
    text->addWidget(view.chatStatus);
    view.chatSecond = label(QString(), "chatSecond", header);
    view.chatSecond->setFont(Theme::font(12));
    text->addWidget(view.chatSecond);
    text->addStretch(1);
    row->addLayout(text, 1);
    row->addWidget(headerButton(icons::videocam, QStringLiteral("Chamada de vídeo"),
                                [this] { HomeCalls::of(*this)->startCall(person(), true); }));
    row->addWidget(headerButton(icons::call, QStringLiteral("Chamada de voz"),
                                [this] { HomeCalls::of(*this)->startCall(person(), false); }));
    // A person's chat menu; a group's menu belongs to the groups' screens.
    row->addWidget(headerButton(icons::moreVert, QStringLiteral("Detalhes"), [this] {
        if (person()->isGroup)
            groupMenu(QPointer<HomeState>(this), person());
        else
            chat->chatMenu();
    }));
    col->addWidget(header);
    auto *divider = new Panel([this] { return line(); }, {}, pane);
    divider->setFixedHeight(1);
    col->addWidget(divider);

    view.chatBody = new QWidget(pane);
    view.chatBody->setObjectName(QStringLiteral("chatBody"));
    auto *body = new QVBoxLayout(view.chatBody);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    col->addWidget(view.chatBody, 1);
    buildChatBody();
    return pane;
}

// The button is made without a parent; adding it to the header's layout gives it one, and with
// that an owner. A caller that does not put it in a layout has to delete it.
QToolButton *HomeState::headerButton(char16_t icon, const QString &tooltip, std::function<void()> action)
{
    auto *b = new QToolButton;
    b->setObjectName(QStringLiteral("headerButton"));
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setText(Theme::glyph(icon));
    b->setFont(Theme::iconFont(18));
    b->setFixedSize(38, 38);
    b->setCursor(Qt::PointingHandCursor);
    // This property is what the rule in restyle() matches to give the button the accent colours.
    // The 38 pixel size goes with the 19 pixel radius there: half the side, which makes a circle.
    // Change both together.
    b->setProperty("mwAccentButton", true);
    QObject::connect(b, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    return b;
}

QWidget *HomeState::buildStatusBar()
{
    auto *bar = new StatusBar(m_screen);
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setFixedHeight(kStatusBarHeight);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(7);
    view.statusDot = new QWidget(bar);
    view.statusDot->setObjectName(QStringLiteral("statusDot"));
    view.statusDot->setFixedSize(7, 7);
    row->addWidget(view.statusDot);
    auto *left = label(QStringLiteral("Murmelwick  •  Beta ") + QString::fromLatin1(build::version), "statusText", bar);
    left->setFont(Theme::font(11));
    left->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200);"));
    row->addWidget(left);
    row->addStretch(1);
    view.statusCloud = label(QString(), "statusCloud", bar);
    view.statusCloud->setFont(Theme::iconFont(14));
    view.statusCloud->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200);"));
    row->addWidget(view.statusCloud);
    view.statusText = label(QString(), "connectionText", bar);
    view.statusText->setFont(Theme::font(11));
    view.statusText->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200);"));
    row->addWidget(view.statusText);
    return bar;
}

void HomeState::selectTab(const QString &name)
{
    if (!shown())
        return;
    tab = name;
    if (name == QLatin1String("Contatos"))
        reloadContacts();
    else if (name == QLatin1String("Chamadas"))
        loadCallHistory();
    rebuild();
}

void HomeState::openEntry(const ContactPtr &entry)
{
    const auto list = all();
    // The position is looked up in all() because a row number in the sidebar need not match it. If
    // the entry is third in all(), selectedIndex becomes 2 wherever its row stands. An entry that
    // has left the list in the meantime gives -1 and changes nothing.
    const int at = int(list.indexOf(entry));
    if (at < 0)
        return;
    selectedIndex = at;
    // mainPaneChoice() shows the contacts page for as long as that tab is set, so the chat would
    // stay hidden without this change. In Grupos the tab is kept, since a selected group shows its
    // chat there.
    if (tab == QLatin1String("Contatos"))
        tab = QStringLiteral("Conversas");
    rebuild();
}

// Maps the tab and the data to a key for mainPaneWidget(). The tests run in order and the chat is
// what remains when none of the others applies.
QString HomeState::mainPaneChoice() const
{
    // The accented name needs a UTF-16 literal: QLatin1String would read its UTF-8 bytes as
    // separate characters and never match.
    if (tab == QStringLiteral("Configurações"))
        return QStringLiteral("settings");
    if (tab == QLatin1String("Chamadas"))
        return QStringLiteral("calls");
    // With no groups the test ends before person() is asked. With two groups but a person still
    // selected, the result is also emptyGroups, and refreshMainPane() then words it as a request
    // to select a group.
    if (tab == QLatin1String("Grupos") && (groups.isEmpty() || !person()->isGroup))
        return QStringLiteral("emptyGroups");
    if (tab == QLatin1String("Contatos"))
        return QStringLiteral("contacts");
    // Grupos is excluded so that a user who has groups but no contacts can still open a group's
    // chat. In the other list tabs, having no people leads to noContacts even when groups exist.
    if (tab != QLatin1String("Grupos") && people.isEmpty())
        return QStringLiteral("noContacts");
    return QStringLiteral("chat");
}

void HomeState::rebuild()
{
    if (!m_screen)
        return;
    restyle();
    refreshSidebar();
    refreshMainPane();
    refreshStatusBar();
    if (view.toastLayer)
        view.toastLayer->sync();
    m_screen->update();
    if (m_started && !m_ended)
        _scheduleSave();
    emit rebuilt();
}

void HomeState::restyle()
{
    const QString fgCss = Theme::css(fg()), mutedCss = Theme::css(muted());
    const QString sheet =
        QStringLiteral("QLabel { color: %1; } QLabel#profileStatus, QLabel#chatStatus, QLabel#chatSecond,"
                       " QLabel#listHeader, QLabel#paneText, QLabel#paneIcon, QLabel#profileArrow,"
                       " QLabel#settingsNote { color: %2; }"
                       " QToolButton#listHeaderButton { color: %2; }"
                       " QToolButton[mwAccentButton=\"true\"] { background: %3; color: %4; border: none;"
                       " border-radius: 19px; }"
                       " QLabel#toastText { color: %5; background: %6; border-radius: 10px; padding: 10px 16px; }")
            .arg(fgCss, mutedCss, Theme::css(accent), Theme::css(contrastOn(accent)),
                 // On the dark page a navy box would melt into the cards behind it.
                 dark() ? QStringLiteral("#172746") : QStringLiteral("white"),
                 dark() ? QStringLiteral("rgba(232,238,247,245)") : QStringLiteral("rgba(23,39,70,235)"));
    if (m_screen->styleSheet() != sheet)
        m_screen->setStyleSheet(sheet);
}

void HomeState::refreshSidebar()
{
    // Own profile row.
    const QString first = myName.isEmpty() ? QStringLiteral("G") : myName.left(1).toUpper();
    std::optional<QColor> dot;
    if (myStatus != QStringLiteral("Invisível"))
        dot = presenceColor(myStatus);
    view.profileAvatar->set(first, QColor::fromRgba(0xFFB7C9E8), Picture::remote(myAvatarUrl), false, dot);
    auto *holder = view.profileNameHolder->layout();
    while (QLayoutItem *item = holder->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    view.profileName = nameWithBadge(myName, myBadge, Theme::font(15, QFont::Bold), fg());
    view.profileName->setObjectName(QStringLiteral("profileName"));
    holder->addWidget(view.profileName);
    static_cast<QHBoxLayout *>(holder)->addStretch(1);
    // A widget added to a shown layout would only appear after the next paint: no frame
    // without the name.
    view.profileName->show();
    holder->activate();
    view.profileStatus->setText(myStatus);

    for (QWidget *r : std::as_const(view.sectionRows))
        r->update();

    const bool groupsTab = tab == QLatin1String("Grupos");
    view.listHeader->setText(groupsTab ? QStringLiteral("MEUS GRUPOS") : QStringLiteral("CONTATOS"));
    view.listHeaderButton->setText(Theme::glyph(groupsTab ? kGroupAdd : icons::personAdd));
    view.listHeaderButton->setToolTip(groupsTab ? QStringLiteral("Criar grupo") : QStringLiteral("Adicionar contato"));
    view.listHeaderButton->setAccessibleName(view.listHeaderButton->toolTip());

    if (tab == QStringLiteral("Configurações"))
        view.listArea->setCurrentIndex(1);
    else if (tab == QLatin1String("Chamadas"))
        view.listArea->setCurrentIndex(2);
    else
        view.listArea->setCurrentIndex(0);
    view.listModel->refresh();
    view.list->viewport()->update();
}

void HomeState::refreshMainPane()
{
    // The choice is made afresh at each refresh, so the pane follows changes in the data as well
    // as in the tab: the first group added, for instance, can replace the empty text. The call
    // below builds the pane if it is needed for the first time.
    const QString choice = mainPaneChoice();
    QWidget *current = mainPaneWidget(choice);
    if (choice == QLatin1String("emptyGroups")) {
        QWidget *pane = current;
        const bool any = !groups.isEmpty();
        pane->findChild<QLabel *>(QStringLiteral("paneTitle"))
            ->setText(any ? QStringLiteral("Selecione um grupo") : QStringLiteral("Você ainda não tem grupos"));
        pane->findChild<QLabel *>(QStringLiteral("paneText"))
            ->setText(any ? QStringLiteral("Escolha um grupo na lateral ou crie um novo.")
                          : QStringLiteral("Crie um grupo para conversar com vários contatos de uma vez."));
    }
    view.mainPane->setCurrentWidget(current);
    if (choice == QLatin1String("chat")) {
        refreshChatHeader();
        refreshChatBody();
        // The flag folds several refreshes into one follow-up: three rebuilds before the event
        // loop runs again queue one call of afterChatPaneBuilt(), not three.
        if (!m_afterChatQueued) {
            m_afterChatQueued = true;
            QPointer<HomeState> self(this);
            QTimer::singleShot(0, this, [self] {
                if (!self)
                    return;
                self->m_afterChatQueued = false;
                // The state may have changed since the timer was set, for example through a switch
                // to Configurações, so the choice is checked again. The flag is cleared before
                // this, so a refresh caused by the follow-up can queue the next one.
                if (self->shown() && self->mainPaneChoice() == QLatin1String("chat"))
                    self->afterChatPaneBuilt();
            });
        }
    }
}

void HomeState::refreshChatHeader()
{
    const ContactPtr c = person();
    std::optional<QColor> dot;
    if (!c->isGroup && c->online)
        dot = presenceColor(c->status);
    view.chatAvatar->set(c->initial, c->color, Picture::remote(c->avatarUrl), c->isGroup, dot);
    auto *holder = view.chatNameHolder->layout();
    while (QLayoutItem *item = holder->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto *name = nameWithBadge(c->name, c->verifiedKind, Theme::font(17, QFont::Bold), fg());
    name->setObjectName(QStringLiteral("chatName"));
    holder->addWidget(name);
    static_cast<QHBoxLayout *>(holder)->addStretch(1);
    name->show();
    holder->activate();
    const QString handle = c->verifiedKind && *c->verifiedKind == QLatin1String("company")
                               ? QStringLiteral("Conta institucional")
                               : QStringLiteral("@") + c->username;
    QString status;
    QFont statusFont = Theme::font(12);
    if (c->isGroup)
        status = QStringLiteral("%1 membros").arg(c->memberCount);
    else if (c->typing) {
        status = QStringLiteral("digitando...");
        statusFont.setItalic(true);
    } else if (c->online)
        status = c->status.value_or(QStringLiteral("Online")) + QStringLiteral(" • ") + handle;
    else if (c->username.isEmpty())
        status = QStringLiteral("Visto recentemente");
    else
        status = handle + QStringLiteral(" • offline");
    view.chatStatus->setFont(statusFont);
    view.chatStatus->setStyleSheet(c->typing && !c->isGroup
                                       ? QStringLiteral("color: %1;").arg(Theme::css(readableOn(accent, panel())))
                                       : QString());
    view.chatStatus->setText(status);
    const QString second = c->isGroup ? c->description.value_or(QString()) : c->personalMessage;
    view.chatSecond->setText(QFontMetrics(view.chatSecond->font())
                                 .elidedText(second, Qt::ElideRight, qMax(120, view.chatHeader->width() - 260)));
    view.chatSecond->setVisible(!second.isEmpty());
}

void HomeState::refreshStatusBar()
{
    // Dot, cloud and text all follow the one online flag, so they cannot contradict each other.
    view.statusDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;")
                                      .arg(online ? QStringLiteral("#68D6A3") : QStringLiteral("#FFB84D")));
    view.statusCloud->setText(Theme::glyph(online ? kCloudDone : kCloudOff));
    view.statusText->setText(online ? QStringLiteral("Conectado") : QStringLiteral("Sem conexão"));
}

} // namespace mw
