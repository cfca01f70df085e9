// Row-change feeds: one public channel each, rows filtered by the service's row rules.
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
struct Feed
{
    bool alive = true;
    QPointer<QObject> context;

    bool live() const { return alive && context; }
};
using FeedPtr = std::shared_ptr<Feed>;

CancelFn bindFeed(rt::RealtimeClient *client, rt::RealtimeChannel *channel, QObject *context, const FeedPtr &feed)
{
    QPointer<rt::RealtimeClient> c(client);
    QPointer<rt::RealtimeChannel> ch(channel);
    CancelFn cancel = [c, ch, feed] {
        if (!feed->alive)
            return;
        feed->alive = false;
        if (c && ch)
            c->removeChannel(ch);
    };
    // The channel is the receiver: when the client (and so the channel) goes first, the
    // connection goes with it.
    QObject::connect(context, &QObject::destroyed, channel, [cancel] { cancel(); });
    return cancel;
}

QString feedName(const QString &word, const std::optional<QString> &userId)
{
    return word + QLatin1Char('-') + userId.value_or(QStringLiteral("anon"));
}

void deliverMessage(const FeedPtr &feed, const MessageFn &fn, const QJsonObject &row)
{
    if (!feed->live() || !fn)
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
    Q_ASSERT(context);
    rt::RealtimeClient *client = realtime();
    rt::RealtimeChannel *ch = client->channel(feedName(QStringLiteral("messages"), userId()));
    auto feed = std::make_shared<Feed>(Feed{true, context});
    ch->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"), {},
                          [feed, onInsert](const rt::PostgresChange &c) { deliverMessage(feed, onInsert, c.newRecord); });
    ch->onPostgresChanges(QStringLiteral("UPDATE"), QStringLiteral("public"), QStringLiteral("messages"), {},
                          [feed, onUpdate](const rt::PostgresChange &c) { deliverMessage(feed, onUpdate, c.newRecord); });
    ch->subscribe();
    return bindFeed(client, ch, context, feed);
}

CancelFn BackendClient::watchContacts(QObject *context, ChangeFn onChange)
{
    Q_ASSERT(context);
    rt::RealtimeClient *client = realtime();
    rt::RealtimeChannel *ch = client->channel(feedName(QStringLiteral("contacts"), userId()));
    auto feed = std::make_shared<Feed>(Feed{true, context});
    ch->onPostgresChanges(QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("contacts"), {},
                          [feed, onChange](const rt::PostgresChange &) {
                              if (feed->live() && onChange)
                                  onChange();
                          });
    ch->subscribe();
    return bindFeed(client, ch, context, feed);
}

CancelFn BackendClient::watchCalls(QObject *context, ChangeFn onChange)
{
    Q_ASSERT(context);
    rt::RealtimeClient *client = realtime();
    rt::RealtimeChannel *ch = client->channel(feedName(QStringLiteral("calls"), userId()));
    auto feed = std::make_shared<Feed>(Feed{true, context});
    auto fire = [feed, onChange](const rt::PostgresChange &) {
        if (feed->live() && onChange)
            onChange();
    };
    ch->onPostgresChanges(QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("call_participants"), {}, fire);
    ch->onPostgresChanges(QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("calls"), {}, fire);
    ch->subscribe();
    return bindFeed(client, ch, context, feed);
}

} // namespace mw
