// The chat pane with 2,000 messages in one conversation, each figure beside a
// floor measured in the same process:
//   open     pane.open() to the first frame that shows the newest page
//            floor: the page request alone + a bare QListView of 50 strings to its frame
//   send     Enter in the composer to the first frame that shows the bubble
//            floor: a label's text change to its frame
//   scroll   frame times of a fling from the end to the top through all 2,000
//            floor: the same fling over a bare QListView of the same texts
//   memory   resident growth per 1,000 messages loaded (all pages, painted)
//            floor: the same pages held as records only
// A frame counts when the top-level window has painted and flushed it (the
// end of its update request). One line of JSON per run; run.sh repeats and
// prints min / median / max.

#include "backend/backend.h"
#include "home/chat_pane.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <libpq-fe.h>

#include <algorithm>
#include <functional>

using namespace mw;

namespace {

constexpr int kMessages = 2000;

// The top-level window: notes when a frame it painted has been flushed.
class Frame : public QWidget {
public:
    std::function<bool()> shows; // what the awaited frame must show
    qint64 shownAt = -1;
    QElapsedTimer *clock = nullptr;
    bool event(QEvent *e) override
    {
        const bool r = QWidget::event(e);
        if (e->type() == QEvent::UpdateRequest && shows && shownAt < 0 && shows())
            shownAt = clock->nsecsElapsed();
        return r;
    }
};

struct NullHost : ChatHost {
    void toast(const QString &text) override { qWarning("toast: %s", qPrintable(text)); }
};

template <typename T> T run(QCoro::Task<T> &&task)
{
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    [](QCoro::Task<T> t, std::optional<T> *o, std::exception_ptr *err, bool *d) -> QCoro::Task<void> {
        try {
            o->emplace(co_await std::move(t));
        } catch (...) {
            *err = std::current_exception();
        }
        *d = true;
    }(std::move(task), &out, &error, &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (error)
        std::rethrow_exception(error);
    return std::move(*out);
}
void runVoid(QCoro::Task<void> &&task)
{
    std::exception_ptr error;
    bool done = false;
    [](QCoro::Task<void> t, std::exception_ptr *err, bool *d) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            *err = std::current_exception();
        }
        *d = true;
    }(std::move(task), &error, &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (error)
        std::rethrow_exception(error);
}

bool waitFor(const std::function<bool()> &done, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void sql(const QString &statement)
{
    PGconn *conn = PQconnectdb(qgetenv("MW_PG_CONNINFO").constData());
    PGresult *res = PQexec(conn, statement.toUtf8().constData());
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK)
        qFatal("chat_bench: sql failed: %s", PQresultErrorMessage(res));
    PQclear(res);
    PQfinish(conn);
}

qint64 rssKib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

double ms(qint64 ns) { return double(ns) / 1e6; }

double p99(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(std::min<qsizetype>(v.size() - 1, qsizetype(v.size() * 0.99)));
}

// Waits for the frame that shows what `shows` says; returns ms since `t0`.
double frameAfter(Frame &frame, QElapsedTimer &clock, qint64 t0, std::function<bool()> shows)
{
    frame.shownAt = -1;
    frame.shows = std::move(shows);
    frame.update();
    if (!waitFor([&] { return frame.shownAt >= 0; }))
        qFatal("chat_bench: the awaited frame never came");
    frame.shows = nullptr;
    return ms(frame.shownAt - t0);
}

// A fling from the end to the top: each step moves the list and paints it at once.
QList<double> fling(QListView *view)
{
    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    QList<double> frames;
    QElapsedTimer t;
    for (int v = bar->maximum(); v > 0; v -= 160) {
        t.start();
        bar->setValue(v);
        view->viewport()->repaint();
        frames << ms(t.nsecsElapsed());
    }
    return frames;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Theme::apply(false);
    if (qEnvironmentVariableIsEmpty("MW_API_URL") || qEnvironmentVariableIsEmpty("MW_PG_CONNINFO"))
        qFatal("chat_bench: needs the stack's environment (MW_API_URL, MW_ANON_KEY, MW_PG_CONNINFO)");
    runVoid(Backend::init(qEnvironmentVariable("MW_API_URL"), qEnvironmentVariable("MW_ANON_KEY")));

    // Two people, contacts, and 2,000 messages between them.
    const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    run(Backend::client().signUp(QStringLiteral("Ana ") + tag,
                                 QStringLiteral("benchana") + tag + QStringLiteral("@example.test"),
                                 QStringLiteral("Senha-forte-") + tag, QStringLiteral("benchana") + tag));
    const QString me = Backend::userId().value_or(QString());
    BackendClient bia(QUrl(qEnvironmentVariable("MW_API_URL")), qEnvironmentVariable("MW_ANON_KEY"),
                      BackendClient::Persistence::memory);
    run(bia.signUp(QStringLiteral("Bia ") + tag, QStringLiteral("benchbia") + tag + QStringLiteral("@example.test"),
                   QStringLiteral("Senha-forte-") + tag, QStringLiteral("benchbia") + tag));
    const QString biaId = bia.userId().value_or(QString());
    run(Backend::client().sendRequest(QStringLiteral("benchbia") + tag));
    for (const auto &c : run(bia.myContacts()))
        if (c.userId == me)
            runVoid(bia.acceptRequest(c.contactId));
    const QString conv = run(bia.openDirect(me));
    sql(QStringLiteral("insert into public.messages (id, conversation_id, sender_id, body, created_at) "
                       "select gen_random_uuid(), '%1', case when i %% 3 = 0 then '%2'::uuid else '%3'::uuid end, "
                       "'Mensagem ' || i || repeat(' com mais algumas palavras', i %% 7), "
                       "now() - (%4 - i) * interval '37 seconds' from generate_series(1, %4) i")
            .replace(QStringLiteral("%%"), QStringLiteral("%"))
            .arg(conv, me, biaId, QString::number(kMessages)));

    QElapsedTimer clock;
    clock.start();
    Frame frame;
    frame.clock = &clock;
    frame.resize(1280, 800);
    auto *col = new QVBoxLayout(&frame);
    col->setContentsMargins(0, 0, 0, 0);
    auto *stack = new QStackedWidget(&frame);
    col->addWidget(stack);
    NullHost host;
    auto *pane = new ChatPane(me, &host);
    auto *bare = new QListView;
    auto *label = new QLabel(QStringLiteral("0"));
    stack->addWidget(pane);
    stack->addWidget(bare);
    stack->addWidget(label);
    frame.show();
    QTest::qWaitForWindowExposed(&frame);
    QJsonObject out;

    // --- floors first: the page request, a bare list of 50, a label ---
    qint64 t0 = clock.nsecsElapsed();
    const QList<ChatMessage> page = run(Backend::loadMessages(conv));
    const double netMs = ms(clock.nsecsElapsed() - t0);
    QStringList texts;
    for (const ChatMessage &m : page)
        texts << m.body;
    auto *model = new QStringListModel(&frame);
    stack->setCurrentWidget(bare);
    QCoreApplication::processEvents();
    t0 = clock.nsecsElapsed();
    model->setStringList(texts);
    bare->setModel(model);
    bare->scrollToBottom();
    const double bareMs = frameAfter(frame, clock, t0, [&] { return bare->model()->rowCount() == 50; });
    out.insert(QStringLiteral("open_floor_ms"), netMs + bareMs);
    stack->setCurrentWidget(label);
    QCoreApplication::processEvents();
    t0 = clock.nsecsElapsed();
    label->setText(QStringLiteral("1"));
    out.insert(QStringLiteral("send_floor_ms"),
               frameAfter(frame, clock, t0, [&] { return label->text() == QLatin1String("1"); }));

    // --- open the chat ---
    stack->setCurrentWidget(pane);
    QCoreApplication::processEvents();
    const ChatTarget target{biaId, conv, biaId, QStringLiteral("Bia ") + tag, false};
    auto *timeline = pane->timeline();
    t0 = clock.nsecsElapsed();
    pane->open(target);
    out.insert(QStringLiteral("open_ms"), frameAfter(frame, clock, t0, [&] {
                   const QScrollBar *bar = timeline->verticalScrollBar();
                   return timeline->isVisible() && timeline->timelineModel()->rowCount() >= 50
                          && bar->value() == bar->maximum();
               }));
    waitFor([&] { return !timeline->scrolling(); });

    // --- own message on screen after Enter ---
    pane->composer()->setFocus();
    pane->composer()->setPlainText(QStringLiteral("Uma mensagem nova"));
    QCoreApplication::processEvents();
    const int before = timeline->timelineModel()->rowCount();
    t0 = clock.nsecsElapsed();
    QTest::keyClick(pane->composer(), Qt::Key_Return);
    out.insert(QStringLiteral("send_ms"), frameAfter(frame, clock, t0, [&] {
                   const int rows = timeline->timelineModel()->rowCount();
                   const QRect r = timeline->bubbleRect(
                       timeline->timelineModel()
                           ->data(timeline->timelineModel()->index(rows - 1), TimelineModel::MessageIdRole)
                           .toString());
                   return rows > before && timeline->viewport()->rect().contains(r);
               }));
    waitFor([&] { return !timeline->scrolling(); });
    waitFor([&] { return pane->messages.value(biaId).last().settled(); });

    // --- load every page, then the resident growth ---
    const qint64 rss0 = rssKib();
    const int loaded0 = int(pane->messages.value(biaId).size());
    while (pane->hasMore.value(biaId)) {
        const int n = int(pane->messages.value(biaId).size());
        pane->loadOlder(pane->current());
        if (!waitFor([&] { return pane->messages.value(biaId).size() > n || !pane->loadingOlder.contains(biaId); }))
            qFatal("chat_bench: an older page never came");
        waitFor([&] { return !pane->loadingOlder.contains(biaId); });
        timeline->viewport()->repaint();
    }
    const int loaded = int(pane->messages.value(biaId).size());
    const qint64 rss1 = rssKib();
    out.insert(QStringLiteral("messages"), loaded);
    out.insert(QStringLiteral("rss_per_1000_kib"), double(rss1 - rss0) * 1000.0 / std::max(1, loaded - loaded0));

    // Floor: the same pages as records only.
    QList<ChatMessage> held;
    const qint64 rss2 = rssKib();
    held = run(Backend::loadMessages(conv));
    while (held.size() < loaded - 1) {
        const QList<ChatMessage> older = run(Backend::loadMessagesBefore(conv, held.first()));
        if (older.isEmpty())
            break;
        held = older + held;
    }
    const qint64 rss3 = rssKib();
    out.insert(QStringLiteral("rss_floor_per_1000_kib"),
               double(rss3 - rss2) * 1000.0 / std::max<qsizetype>(1, held.size()));

    // --- the fling, then the same over a bare list ---
    const QList<double> frames = fling(timeline);
    out.insert(QStringLiteral("scroll_p99_ms"), p99(frames));
    out.insert(QStringLiteral("scroll_frames"), int(frames.size()));
    QStringList all;
    for (const ChatMessage &m : held)
        all << m.body;
    model->setStringList(all);
    stack->setCurrentWidget(bare);
    bare->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QCoreApplication::processEvents();
    out.insert(QStringLiteral("scroll_floor_p99_ms"), p99(fling(bare)));

    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    fflush(stdout);
    delete pane;
    Backend::shutdown();
    return 0;
}
