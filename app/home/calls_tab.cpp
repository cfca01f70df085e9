// The "Chamadas" section and the call watch behind it: the calls feed with its
// debounce, the 30-second poll, the running group calls with the announcement of new
// ones, the history and its clearing.

#include "home/calls_tab.h"

#include "calls/home_calls.h"
#include "home/contacts_page.h"
#include "home/home.h"
#include "home/home_state.h"
#include "home/image_cache.h"
#include "ui/theme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace mw {

namespace {

constexpr int kPollMs = 30000;
constexpr int kDebounceMs = 400;

// Enter does the row's one thing (opens the chat, or joins a running call);
// Ctrl+Enter presses a history row's call button.
class CallsListView : public QListView {
public:
    using QListView::QListView;
    std::function<void(int row, bool button)> onPress;

protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && currentIndex().isValid() && onPress) {
            const auto kind = CallsRow::Kind(currentIndex().data(CallsListModel::KindRole).toInt());
            onPress(currentIndex().row(), kind == CallsRow::running || (e->modifiers() & Qt::ControlModifier));
            e->accept();
            return;
        }
        QListView::keyPressEvent(e);
    }
    void focusInEvent(QFocusEvent *e) override
    {
        // The first walkable row takes the focus mark.
        if (!currentIndex().isValid() || !(model()->flags(currentIndex()) & Qt::ItemIsEnabled)) {
            for (int i = 0; i < model()->rowCount(); ++i) {
                const QModelIndex at = model()->index(i, 0);
                if (model()->flags(at) & Qt::ItemIsEnabled) {
                    setCurrentIndex(at);
                    break;
                }
            }
        }
        QListView::focusInEvent(e);
    }
};

void onCallsRowPressed(HomeState *state, CallsListModel *model, int r, bool button)
{
    if (r < 0 || r >= model->rowCount())
        return;
    const CallsRow row = model->row(r);
    HomeCalls *calls = HomeCalls::of(*state);
    if (row.kind == CallsRow::running) {
        if (button && calls)
            calls->startCall(row.target, false); // a group entry joins its call, with voice
        return;
    }
    if (row.kind != CallsRow::history || !row.target)
        return;
    if (button) {
        if (calls)
            calls->startCall(row.target, row.entry.video);
        return;
    }
    const int at = int(state->all().indexOf(row.target));
    if (at < 0)
        return;
    state->selectedIndex = at;
    state->tab = row.target->isGroup ? QStringLiteral("Grupos") : QStringLiteral("Conversas");
    state->rebuild();
}

} // namespace

QListView *buildCallsSidebar(HomeState *state, QWidget *parent)
{
    auto *list = new CallsListView(parent);
    list->setObjectName(QStringLiteral("callsList"));
    list->setAccessibleName(QStringLiteral("Chamadas"));
    list->setFrameShape(QFrame::NoFrame);
    list->setMouseTracking(true);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFocusPolicy(Qt::StrongFocus);
    list->viewport()->setAutoFillBackground(false);
    list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    auto *model = new CallsListModel(state, list);
    auto *delegate = new CallsDelegate(state, list);
    list->setModel(model);
    list->setItemDelegate(delegate);
    model->refresh();
    QObject::connect(state, &HomeState::rebuilt, model, [state, model] {
        if (state->tab == QLatin1String("Chamadas"))
            model->refresh();
    });
    QObject::connect(delegate, &CallsDelegate::pressed, list,
                     [state, model](int row, bool button) { onCallsRowPressed(state, model, row, button); });
    list->onPress = [state, model](int row, bool button) { onCallsRowPressed(state, model, row, button); };
    QObject::connect(ImageCache::instance(), &ImageCache::ready, list->viewport(), qOverload<>(&QWidget::update));
    return list;
}

QWidget *buildCallsPane(HomeState *state, QWidget *parent)
{
    auto *pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("callsPane"));
    auto *col = new QVBoxLayout(pane);
    col->setSpacing(10);
    col->addStretch(1);
    auto *glyph = new QLabel(Theme::glyph(icons::call), pane);
    glyph->setObjectName(QStringLiteral("paneIcon"));
    glyph->setFont(Theme::iconFont(64));
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setAccessibleName(QStringLiteral("Chamadas"));
    col->addWidget(glyph);
    auto *title = new QLabel(QStringLiteral("Histórico de chamadas"), pane);
    title->setObjectName(QStringLiteral("paneTitle"));
    title->setFont(Theme::font(20, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto *text = new QLabel(pane);
    text->setObjectName(QStringLiteral("paneText"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    col->addWidget(text);
    auto *clear = new QPushButton(QStringLiteral("Limpar histórico"), pane);
    clear->setObjectName(QStringLiteral("clearHistoryButton"));
    clear->setProperty("mwRole", "outlined");
    clear->setCursor(Qt::PointingHandCursor);
    col->addWidget(clear, 0, Qt::AlignHCenter);
    col->addStretch(1);
    QObject::connect(clear, &QPushButton::clicked, state, [state] { state->clearHistoryFlow(); });
    auto sync = [state, text, clear] {
        const bool empty = state->callHistory.isEmpty();
        text->setText(
            empty ? QStringLiteral("Suas chamadas de voz e vídeo aparecem na lista ao lado.")
                  : QStringLiteral("Toque em uma chamada para abrir a conversa, ou no ícone para ligar de novo."));
        clear->setVisible(!empty);
    };
    sync();
    QObject::connect(state, &HomeState::rebuilt, pane, sync);
    return pane;
}

// --- the call watch ---

void HomeState::startCallWatch()
{
    if (callsPoll)
        return; // once per account
    callsDebounce = new QTimer(this);
    callsDebounce->setSingleShot(true);
    callsDebounce->setInterval(kDebounceMs);
    connect(callsDebounce, &QTimer::timeout, this, [this] { refreshActiveCalls(); });
    QPointer<QTimer> debounce(callsDebounce);
    callsFeed = Backend::watchCalls(this, [debounce] {
        if (debounce)
            debounce->start();
    });
    callsPoll = new QTimer(this);
    callsPoll->setInterval(kPollMs);
    connect(callsPoll, &QTimer::timeout, this, [this] { refreshActiveCalls(); });
    callsPoll->start();
    refreshActiveCalls();
    loadCallHistory();
}

QCoro::Task<> HomeState::refreshActiveCalls()
{
    QPointer<HomeState> self(this);
    QList<ActiveCall> list;
    try {
        list = co_await Backend::activeCalls();
    } catch (...) {
        co_return; // the next trigger tries again
    }
    if (!self || !shown())
        co_return;
    const QHash<QString, ActiveCall> before = activeCalls;
    QHash<QString, ActiveCall> next;
    QList<QString> order;
    for (const ActiveCall &c : std::as_const(list)) {
        if (!next.contains(c.conversationId))
            order.append(c.conversationId);
        next.insert(c.conversationId, c); // a later row for the same conversation wins
    }
    activeCalls = next;
    if (firstCallsLoad) {
        firstCallsLoad = false;
        rebuild();
        co_return;
    }
    for (const QString &conv : std::as_const(order)) {
        const ActiveCall &c = next[conv];
        if (before.contains(conv) || (c.startedBy && *c.startedBy == m_userId))
            continue;
        if (std::any_of(c.participants.cbegin(), c.participants.cend(),
                        [this](const CallPerson &p) { return p.userId == m_userId; }))
            continue;
        ContactPtr group;
        for (const ContactPtr &g : std::as_const(groups))
            if (g->id == conv)
                group = g;
        if (!group)
            continue;
        QString starter;
        for (const CallPerson &p : c.participants)
            if (c.startedBy && p.userId == *c.startedBy)
                starter = p.name.section(u' ', 0, 0);
        if (starter.isEmpty())
            starter = memberName(c.startedBy.value_or(QString()));
        playSfx(Sfx::notification);
        const QString text = starter + QStringLiteral(" iniciou uma chamada de ")
                             + (c.video ? QStringLiteral("vídeo") : QStringLiteral("voz"));
        QPointer<HomeState> guard(this);
        notifyAnywhere(group->color, group->initial, text, QStringLiteral("chat:") + group->id, group->name,
                       icons::call, std::nullopt, [guard, group] {
                           if (!guard || !guard->shown())
                               return;
                           const int at = int(guard->all().indexOf(group));
                           if (at >= 0)
                               guard->selectedIndex = at;
                           guard->tab = QStringLiteral("Grupos");
                           guard->rebuild();
                       });
    }
    rebuild();
    if (tab == QLatin1String("Chamadas"))
        co_await loadCallHistory();
}

QCoro::Task<> HomeState::loadCallHistory()
{
    QPointer<HomeState> self(this);
    QList<CallHistoryEntry> list;
    try {
        list = co_await Backend::myCallHistory();
    } catch (...) {
        co_return; // the old list stays
    }
    if (!self || !shown())
        co_return;
    callHistory = list;
    rebuild();
}

QCoro::Task<> HomeState::clearHistoryFlow()
{
    QPointer<HomeState> self(this);
    const bool yes = co_await confirmAction(
        screen(), QStringLiteral("Limpar o histórico de chamadas?"),
        QStringLiteral("As chamadas somem só da sua lista. As outras pessoas continuam vendo as delas."),
        QStringLiteral("Limpar"));
    if (!yes || !self || !shown())
        co_return;
    try {
        co_await Backend::clearCallHistory();
        if (!self)
            co_return;
        co_await loadCallHistory();
        if (self && shown())
            toast(QStringLiteral("Histórico limpo."));
    } catch (const std::exception &e) {
        if (self && shown())
            toast(Backend::friendlyError(e));
    }
}

} // namespace mw
