// Row-change feeds: one public channel each, rows filtered by the service's row rules.
#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"

#include <QPointer>

namespace mw {

namespace {

// Cleared by the cancel function, so that no callback runs after it even if a change is
// already on its way.
using Alive = std::shared_ptr<bool>;

CancelFn cancelFor(rt::RealtimeClient *client, rt::RealtimeChannel *channel, Alive alive)
{
    QPointer<rt::RealtimeClient> c(client);
    QPointer<rt::RealtimeChannel> ch(channel);
    return [c, ch, alive] {
        if (!*alive)
            return;
        *alive = false;
        if (c && ch)
            c->removeChannel(ch);
    };
}

QString feedName(const QString &word, const std::optional<QString> &userId)
{
    return word + QLatin1Char('-') + userId.value_or(QStringLiteral("anon"));
}

} // namespace

CancelFn BackendClient::watchMessages(RowFn onInsert, RowFn onUpdate)
{
    rt::RealtimeClient *client = realtime();
    rt::RealtimeChannel *ch = client->channel(feedName(QStringLiteral("messages"), userId()));
    Alive alive = std::make_shared<bool>(true);
    ch->onPostgresChanges(QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("messages"), {},
                          [alive, onInsert](const rt::PostgresChange &c) {
                              if (*alive && onInsert)
                                  onInsert(c.newRecord);
                          });
    ch->onPostgresChanges(QStringLiteral("UPDATE"), QStringLiteral("public"), QStringLiteral("messages"), {},
                          [alive, onUpdate](const rt::PostgresChange &c) {
                              if (*alive && onUpdate)
                                  onUpdate(c.newRecord);
                          });
    ch->subscribe();
    return cancelFor(client, ch, alive);
}

CancelFn BackendClient::watchContacts(ChangeFn onChange)
{
    rt::RealtimeClient *client = realtime();
    rt::RealtimeChannel *ch = client->channel(feedName(QStringLiteral("contacts"), userId()));
    Alive alive = std::make_shared<bool>(true);
    ch->onPostgresChanges(QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("contacts"), {},
                          [alive, onChange](const rt::PostgresChange &) {
                              if (*alive && onChange)
                                  onChange();
                          });
    ch->subscribe();
    return cancelFor(client, ch, alive);
}

CancelFn BackendClient::watchCalls(ChangeFn onChange)
{
    rt::RealtimeClient *client = realtime();
    rt::RealtimeChannel *ch = client->channel(feedName(QStringLiteral("calls"), userId()));
    Alive alive = std::make_shared<bool>(true);
    auto fire = [alive, onChange](const rt::PostgresChange &) {
        if (*alive && onChange)
            onChange();
    };
    ch->onPostgresChanges(QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("call_participants"), {}, fire);
    ch->onPostgresChanges(QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("calls"), {}, fire);
    ch->subscribe();
    return cancelFor(client, ch, alive);
}

} // namespace mw
