// Change feeds: the reader's own private topic, written by the database for each row this user reads.
#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "backend/records_json.h"

#include <QLoggingCategory>
#include <QPointer>

namespace mw {

namespace {

Q_LOGGING_CATEGORY(lcFeeds, "murmelwick.feeds")

// One feed's life: cleared by the cancel function or by the end of the context object, so
// that no callback runs after either, even for a change already on its way.
struct Feed {
    bool alive = true;
    QPointer<QObject> context;

    bool live() const { return alive && context; }
};
using FeedPtr = std::shared_ptr<Feed>;

// The reader's own private topic ("user:" + id): the database sends it every change of the
// rows this user reads, in the row-change form ({type, table, record, old_record, …}). One
// channel serves every feed of the user; it leaves with the last of them.
class ReaderTopic : public QObject {
public:
    using Handler = std::function<void(const QJsonObject &change)>;
    struct Listener {
        FeedPtr feed;
        QStringList tables;
        Handler fn;
    };

    explicit ReaderTopic(rt::RealtimeChannel *channel) : QObject(channel) {}

    void deliver(const QJsonObject &change) const
    {
        const QString table = change.value(QLatin1String("table")).toString();
        const auto listeners = m_listeners; // a handler may cancel its own feed
        for (const Listener &l : listeners)
            if (l.feed->live() && l.tables.contains(table))
                l.fn(change);
    }
    void add(Listener l) { m_listeners.append(std::move(l)); }
    // True when no feed is left.
    bool remove(const FeedPtr &feed)
    {
        m_listeners.removeIf([&](const Listener &l) { return l.feed == feed; });
        return m_listeners.isEmpty();
    }

private:
    QList<Listener> m_listeners;
};

QString readerTopicName(const std::optional<QString> &userId)
{
    return QStringLiteral("user:") + userId.value_or(QStringLiteral("anon"));
}

CancelFn listen(rt::RealtimeClient *client, const std::optional<QString> &userId, QObject *context, QStringList tables,
                ReaderTopic::Handler fn)
{
    Q_ASSERT(context);
    const QString name = readerTopicName(userId);
    rt::RealtimeChannel *channel = nullptr;
    ReaderTopic *topic = nullptr;
    for (rt::RealtimeChannel *ch : client->channels())
        if (ch->name() == name && ch->state() != rt::RealtimeChannel::State::Closed)
            if (auto *t = ch->findChild<ReaderTopic *>(QString(), Qt::FindDirectChildrenOnly)) {
                channel = ch;
                topic = t;
                break;
            }
    const bool fresh = !channel;
    if (fresh) {
        rt::ChannelConfig config;
        config.isPrivate = true;
        channel = client->channel(name, config);
        topic = new ReaderTopic(channel);
        QPointer<ReaderTopic> guard(topic);
        channel->onBroadcast(QStringLiteral("*"), [guard](const QJsonObject &message) {
            if (guard)
                guard->deliver(message.value(QLatin1String("payload")).toObject());
        });
    }
    auto feed = std::make_shared<Feed>(Feed{true, context});
    topic->add(ReaderTopic::Listener{feed, std::move(tables), std::move(fn)});
    if (fresh)
        channel->subscribe();

    QPointer<rt::RealtimeClient> c(client);
    QPointer<rt::RealtimeChannel> ch(channel);
    QPointer<ReaderTopic> t(topic);
    CancelFn cancel = [c, ch, t, feed] {
        if (!feed->alive)
            return;
        feed->alive = false;
        if (t && t->remove(feed) && c && ch)
            c->removeChannel(ch);
    };
    // The channel is the receiver: when the client (and so the channel) goes first, the
    // connection goes with it.
    QObject::connect(context, &QObject::destroyed, channel, [cancel] { cancel(); });
    return cancel;
}

void deliverMessage(const MessageFn &fn, const QJsonObject &row)
{
    if (!fn)
        return;
    ChatMessage message;
    try {
        message = fromJson<ChatMessage>(row);
    } catch (const std::exception &e) {
        qCWarning(lcFeeds, "message feed: row dropped: %s", e.what());
        return;
    }
    fn(message);
}

} // namespace

CancelFn BackendClient::watchMessages(QObject *context, MessageFn onInsert, MessageFn onUpdate)
{
    return listen(realtime(), userId(), context, {QStringLiteral("messages")},
                  [onInsert, onUpdate](const QJsonObject &change) {
                      const QString type = change.value(QLatin1String("type")).toString();
                      const QJsonObject row = change.value(QLatin1String("record")).toObject();
                      if (type == QLatin1String("INSERT"))
                          deliverMessage(onInsert, row);
                      else if (type == QLatin1String("UPDATE"))
                          deliverMessage(onUpdate, row);
                  });
}

CancelFn BackendClient::watchContacts(QObject *context, ChangeFn onChange)
{
    return listen(realtime(), userId(), context, {QStringLiteral("contacts")}, [onChange](const QJsonObject &) {
        if (onChange)
            onChange();
    });
}

CancelFn BackendClient::watchCalls(QObject *context, ChangeFn onChange)
{
    return listen(realtime(), userId(), context, {QStringLiteral("calls"), QStringLiteral("call_participants")},
                  [onChange](const QJsonObject &) {
                      if (onChange)
                          onChange();
                  });
}

void BackendClient::onFeedResumed(QObject *context, ChangeFn onResumed)
{
    const QString name = readerTopicName(userId());
    for (rt::RealtimeChannel *ch : realtime()->channels()) {
        if (ch->name() != name || ch->state() == rt::RealtimeChannel::State::Closed)
            continue;
        auto joinedOnce = std::make_shared<bool>(ch->isJoined());
        QObject::connect(ch, &rt::RealtimeChannel::statusChanged, context,
                         [joinedOnce, onResumed](rt::ChannelStatus status, const QString &) {
                             if (status != rt::ChannelStatus::Subscribed)
                                 return;
                             if (*joinedOnce && onResumed)
                                 onResumed();
                             *joinedOnce = true;
                         });
        return;
    }
}

} // namespace mw
