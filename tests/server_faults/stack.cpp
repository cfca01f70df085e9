#include "stack.h"

#include "wire.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <vector>
#include <libpq-fe.h>

namespace stack {

QByteArray env(const char *name) { return qgetenv(name); }

bool available() { return !env("MW_API_URL").isEmpty(); }

User signUp(const char *prefix)
{
    static std::atomic<int> n{0};
    const QByteArray tag = QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 36) + QByteArray::number(n++);
    User u;
    u.email = prefix + tag + "@example.com";
    const QJsonObject body{
        {"email", QString::fromLatin1(u.email)},
        {"password", "Senha-forte-123"},
        {"data", QJsonObject{{"username", QString::fromLatin1(prefix + tag)}, {"display_name", "Falhas"}}}};
    const wire::Reply r = wire::request("POST", "/auth/v1/signup", QJsonDocument(body).toJson(QJsonDocument::Compact),
                                        env("MW_ANON_KEY"), {}, {}, 15000);
    const QJsonObject o = r.json();
    u.token = o.value("access_token").toString().toLatin1();
    u.id = o.value("user").toObject().value("id").toString().toLatin1();
    return u;
}

QByteArray sqlOne(const QByteArray &statement, const QByteArray &param)
{
    // Null means no parameter; an empty but non-null value is still bound to $1.
    return sqlOne(statement, param.isNull() ? QList<QByteArray>{} : QList<QByteArray>{param});
}

QByteArray sqlOne(const QByteArray &statement, const QList<QByteArray> &params)
{
    PGconn *c = PQconnectdb(env("MW_PG_CONNINFO").constData());
    QByteArray out;
    if (PQstatus(c) != CONNECTION_OK) {
        out = "<error: " + QByteArray(PQerrorMessage(c)) + ">";
        PQfinish(c);
        return out;
    }
    std::vector<const char *> values;
    for (const QByteArray &p : params)
        values.push_back(p.constData());
    PGresult *res =
        PQexecParams(c, statement.constData(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0)
        out = PQgetvalue(res, 0, 0);
    else if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK)
        out = "<error: " + QByteArray(PQresultErrorMessage(res)) + ">";
    PQclear(res);
    PQfinish(c);
    return out;
}

} // namespace stack
