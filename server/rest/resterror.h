#pragma once
// An error answered in PostgREST's shape: {code, details, hint, message} with an HTTP status.

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <stdexcept>

namespace mws::rest {

struct RestError : std::runtime_error {
    int status;
    QByteArray code;
    QString message;
    QJsonValue details; // string or null
    QJsonValue hint; // string or null
    RestError(int status, QByteArray code, QString message, QJsonValue details = QJsonValue::Null,
              QJsonValue hint = QJsonValue::Null);
};

// HTTP status PostgREST gives a SQLSTATE; anonRole: the caller had no user token.
int httpStatusForSqlState(const QByteArray &sqlstate, const QByteArray &message, bool anonRole);

// Close-match ratio in [0,1] (1 - edit distance / longer length), used for "Perhaps you meant".
double similarity(const QString &a, const QString &b);

} // namespace mws::rest
