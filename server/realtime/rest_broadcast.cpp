// Broadcasts sent over REST: /realtime/v1/api/broadcast.
#include "realtime/service.h"

#include "core/http.h"
#include "realtime/service_util.h"

#include <QDebug>
#include <QJsonParseError>
#include <QRegularExpression>

namespace mws::rt {

// The database could not be reached (or went away mid-statement).
static bool databaseDown(const std::exception &e)
{
    // Connection failures count, as do the SQLSTATE groups for connection exceptions (08), server
    // shutdown or startup (57P) and exhausted resources (53). 57P01 matches, while a cancelled
    // query, 57014, does not and is handled as an ordinary error.
    if (dynamic_cast<const PgUnavailable *>(&e))
        return true;
    const auto *pg = dynamic_cast<const PgError *>(&e);
    return pg && (pg->sqlstate.startsWith("08") || pg->sqlstate.startsWith("57P") || pg->sqlstate.startsWith("53"));
}

static HttpResponse unavailable()
{
    return HttpResponse::json(503, QJsonObject{{"message", "Realtime was unable to connect to the project database"}});
}

QCoro::Task<HttpResponse> Service::restBroadcast(HttpRequest req)
{
    // /realtime/v1/api/broadcast, or /realtime/v1/api/broadcast/<topic>/events/<event> for one message.
    static const QRegularExpression single(QStringLiteral("^/realtime/v1/api/broadcast/([^/]+)/events/([^/]+)$"));
    const QRegularExpressionMatch one = single.match(req.path);
    if (req.method != "POST" || (req.path != QLatin1String("/realtime/v1/api/broadcast") && !one.hasMatch()))
        co_return HttpResponse::json(404, QJsonObject{{"message", "Not found"}});
    Caller caller;
    try {
        caller = co_await ctx.resolveCaller(req);
    } catch (const ApiError &) {
        co_return HttpResponse::json(401, QJsonObject{{"message", "Unauthorized"}});
    } catch (const std::exception &e) {
        // The token could not be checked, which says nothing about the caller.
        if (databaseDown(e))
            co_return unavailable();
        qWarning() << "realtime: broadcast caller not resolved:" << e.what();
        co_return HttpResponse::json(500, QJsonObject{{"message", "Internal server error"}});
    }
    if (one.hasMatch()) {
        const QString topic = one.captured(1), event = one.captured(2);
        const bool priv = req.queryValue(QStringLiteral("private")) == QLatin1String("true");
        const bool binary = req.header("content-type").startsWith("application/octet-stream");
        if (req.body.size() > limits.maxPayloadBytes)
            co_return HttpResponse::json(413, QJsonObject{{"message", "Payload too large"}});
        QJsonParseError perr{};
        const QJsonDocument body = binary ? QJsonDocument() : QJsonDocument::fromJson(req.body, &perr);
        if (!binary && perr.error != QJsonParseError::NoError)
            co_return HttpResponse::json(422,
                                         QJsonObject{{"message", "the body must be JSON or application/octet-stream"}});
        if (priv) {
            auto probe = std::make_shared<Channel>();
            probe->name = topic;
            probe->caller = caller;
            try {
                co_await authorize(probe);
            } catch (const std::exception &e) {
                if (databaseDown(e))
                    co_return unavailable();
                co_return HttpResponse::empty(202);
            }
            if (!probe->writeBroadcast)
                co_return HttpResponse::empty(202);
        }
        phx::Message m;
        m.topic = QStringLiteral("realtime:") + topic;
        m.userEvent = event;
        m.encoding = binary ? 0 : 1;
        m.binaryPayload = binary ? req.body
                                 : (body.isArray() ? QJsonDocument(body.array()).toJson(QJsonDocument::Compact)
                                                   : QJsonDocument(body.object()).toJson(QJsonDocument::Compact));
        broadcastBinary(nullptr, (priv ? QStringLiteral("private:") : QStringLiteral("public:")) + topic, m);
        co_return HttpResponse::empty(202);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(req.body);
    const QJsonArray messages = doc.object().value(QLatin1String("messages")).toArray();
    if (!doc.isObject() || messages.isEmpty())
        co_return HttpResponse::json(422, QJsonObject{{"message", "messages must be a non-empty list"}});
    if (messages.size() > 100)
        co_return HttpResponse::json(
            429, QJsonObject{{"message", "Too many messages to broadcast, please reduce the batch size"}});
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        if (!m.value(QLatin1String("topic")).isString() || !m.value(QLatin1String("event")).isString()
            || m.value(QLatin1String("topic")).toString().isEmpty())
            co_return HttpResponse::json(422, QJsonObject{{"message", "each message needs a topic and an event"}});
    }
    // Private messages go out only when the sender may write to the topic. All rights are
    // checked before anything is sent, so a failed check sends none of the batch.
    QHash<QString, bool> writable;
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        const QString topic = m.value(QLatin1String("topic")).toString();
        if (!flexTrue(m.value(QLatin1String("private")), false) || writable.contains(topic))
            continue;
        writable.insert(topic, false);
        auto probe = std::make_shared<Channel>();
        probe->name = topic;
        probe->caller = caller;
        try {
            co_await authorize(probe);
        } catch (const std::exception &e) {
            if (databaseDown(e))
                co_return unavailable();
            continue;
        }
        writable.insert(topic, probe->writeBroadcast);
    }
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        const QString topic = m.value(QLatin1String("topic")).toString();
        const bool priv = flexTrue(m.value(QLatin1String("private")), false);
        if (priv && !writable.value(topic))
            continue;
        QJsonObject p{{"type", "broadcast"},
                      {"event", m.value(QLatin1String("event")).toString()},
                      {"payload", m.value(QLatin1String("payload"))}};
        if (m.contains(QLatin1String("id")))
            p.insert(QStringLiteral("meta"), QJsonObject{{"id", m.value(QLatin1String("id"))}});
        broadcastText(nullptr, (priv ? QStringLiteral("private:") : QStringLiteral("public:")) + topic,
                      QStringLiteral("realtime:") + topic, p);
    }
    co_return HttpResponse::empty(202);
}

} // namespace mws::rt
