// The client's transport: HTTP requests to the project and the mapping of service answers
// to the typed failures of errors.h.

#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/http_errors.h"
#include "backend/client_session.h"
#include "shell/build_settings.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

namespace mw {

namespace {

// Returns the first non-empty string in the order of the keys given: for {"message": "", "error":
// "denied"} that is denied. Numbers and objects are passed over.
QString firstString(const QJsonObject &o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        const QJsonValue v = o.value(QLatin1String(k));
        if (v.isString() && !v.toString().isEmpty())
            return v.toString();
    }
    return {};
}

QString fallbackMessage(const HttpReply &reply)
{
    const QString text = QString::fromUtf8(reply.body).trimmed();
    // A long body, such as an HTML error page, would make a poor message: 500 characters or more
    // give only the status, as in HTTP 502.
    if (!text.isEmpty() && text.size() < 500)
        return text;
    return QStringLiteral("HTTP %1").arg(reply.status);
}

QByteArray clientInfo() { return QByteArrayLiteral("murmelwick/") + build::version; }

} // namespace

// --- errors from replies ---

std::optional<QJsonValue> parseJson(const QByteArray &body)
{
    // QJsonDocument takes only objects and arrays: wrap to read scalars too.
    QJsonParseError err{};
    // A body of 7 is read as [7] and comes out as 7. The size check refuses an empty body, which
    // becomes [], and 1,2, which becomes two elements.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

bool isSocketLevelError(int networkError)
{
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError: return true;
    default: return false;
    }
}

DatabaseError databaseErrorFrom(const HttpReply &reply)
{
    // A body that is not a JSON object becomes an empty one, so the message falls back to the
    // plain text or the status.
    const QJsonObject o = parseJson(reply.body).value_or(QJsonValue()).toObject();
    QString message = firstString(o, {"message", "msg", "error_description", "error"});
    if (message.isEmpty())
        message = fallbackMessage(reply);
    return DatabaseError(message, reply.status, o.value(QLatin1String("code")).toString(),
                         o.value(QLatin1String("details")).toString(), o.value(QLatin1String("hint")).toString());
}

StorageError storageErrorFrom(const HttpReply &reply)
{
    const QJsonObject o = parseJson(reply.body).value_or(QJsonValue()).toObject();
    QString message = firstString(o, {"message", "msg", "error_description", "error"});
    if (message.isEmpty())
        message = fallbackMessage(reply);
    // A statusCode in the body, as text or number, overrides the HTTP status: HTTP 400 with "404"
    // gives 404. Text that is not a positive number leaves the HTTP status in place.
    int status = reply.status;
    const QJsonValue sc = o.value(QLatin1String("statusCode"));
    if (sc.isString() && sc.toString().toInt() > 0)
        status = sc.toString().toInt();
    else if (sc.isDouble())
        status = sc.toInt();
    return StorageError(message, status, o.value(QLatin1String("error")).toString());
}

AuthError authErrorFrom(const HttpReply &reply)
{
    const QJsonObject o = parseJson(reply.body).value_or(QJsonValue()).toObject();
    QString message = firstString(o, {"msg", "message", "error_description", "error"});
    if (message.isEmpty())
        message = fallbackMessage(reply);
    QString code;
    // Only text is taken: when code is a number, the name is looked for in error_code.
    if (o.value(QLatin1String("code")).isString())
        code = o.value(QLatin1String("code")).toString();
    else if (o.value(QLatin1String("error_code")).isString())
        code = o.value(QLatin1String("error_code")).toString();
    return AuthError(message, reply.status, code);
}

// Names match in any letter case and the first match wins; a missing header gives an empty array.
QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

// --- HTTP ---

QCoro::Task<HttpReply> BackendClient::requestUrl(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                                 int timeoutMs, ProgressFn uploadProgress, ProgressFn downloadProgress,
                                                 QIODevice *bodyDevice, QObject *owner)
{
    const bool bound = owner != nullptr;
    const QPointer<QObject> guard(owner);
    failIfClosed();
    failIfOwnerGone(bound, guard);
    QNetworkRequest req(url);
    for (const auto &[k, v] : headers)
        req.setRawHeader(k, v);
    if (timeoutMs > 0)
        req.setTransferTimeout(timeoutMs);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *raw = nullptr;
    if (bodyDevice)
        raw = m_net->sendCustomRequest(req, method, bodyDevice);
    else if (method == "GET" && body.isEmpty())
        raw = m_net->get(req);
    else
        raw = m_net->sendCustomRequest(req, method, body);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(raw, [](QNetworkReply *r) { r->deleteLater(); });
    if (bound)
        connect(guard.data(), &QObject::destroyed, raw, &QNetworkReply::abort);
    if (uploadProgress)
        connect(raw, &QNetworkReply::uploadProgress, raw,
                [uploadProgress](qint64 done, qint64 total) { uploadProgress(done, total); });
    if (downloadProgress)
        connect(raw, &QNetworkReply::downloadProgress, raw,
                [downloadProgress](qint64 done, qint64 total) { downloadProgress(done, total); });
    {
        const Busy busy(this);
        co_await raw;
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() == 0) {
        const auto err = raw->error();
        throw TransportError(raw->errorString(), int(err), isSocketLevelError(int(err)));
    }
    HttpReply out;
    out.status = status.toInt();
    out.body = raw->readAll();
    for (const auto &pair : raw->rawHeaderPairs())
        out.headers.append({pair.first, pair.second});
    co_return out;
}

QCoro::Task<HttpReply> BackendClient::request(QByteArray method, QString path, Headers headers, QByteArray body,
                                              int timeoutMs, ProgressFn uploadProgress, ProgressFn downloadProgress,
                                              QIODevice *bodyDevice, QObject *owner)
{
    const bool bound = owner != nullptr;
    const QPointer<QObject> guard(owner);
    co_await ensureFreshToken();
    failIfOwnerGone(bound, guard);
    QString base = m_url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl url(base + path, QUrl::TolerantMode);
    for (int attempt = 0;; ++attempt) {
        const QString token = m_session ? m_session->accessToken : QString();
        Headers all{header("apikey", m_key.toUtf8()),
                    header("Authorization", "Bearer " + (token.isEmpty() ? m_key : token).toUtf8()),
                    header("X-Client-Info", clientInfo())};
        all.append(headers);
        // A second attempt sends the body from its start again.
        if (bodyDevice && attempt > 0 && !bodyDevice->seek(0))
            throw PlainError(QStringLiteral("Não consegui ler o arquivo: ") + bodyDevice->errorString());
        failIfOwnerGone(bound, guard);
        HttpReply reply = co_await requestUrl(method, url, all, body, timeoutMs, uploadProgress, downloadProgress,
                                              bodyDevice, guard.data());
        // A token the service already counts as expired (clocks apart, a
        // machine that slept) is refused before anything runs: refresh and
        // send once more.
        if (reply.status != 401 || token.isEmpty() || attempt > 0 || !m_session)
            co_return reply;
        try {
            co_await refreshWithRetry(1);
        } catch (const std::exception &) {
            co_return reply;
        }
        if (!m_session || m_session->accessToken == token)
            co_return reply;
    }
}

QCoro::Task<QJsonObject> BackendClient::Wire::authCall(BackendClient *c, QByteArray method, QString path,
                                                       QJsonObject body, bool withUserToken)
{
    QString base = c->m_url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(u'/'))
        base.chop(1);
    QByteArray bearer = c->m_key.toUtf8();
    if (withUserToken) {
        co_await c->ensureFreshToken();
        if (!c->m_session)
            throw AuthError(QStringLiteral("Auth session missing!"), 400, QStringLiteral("session_not_found"));
        bearer = c->m_session->accessToken.toUtf8();
    }
    Headers headers{header("apikey", c->m_key.toUtf8()), header("Authorization", "Bearer " + bearer),
                    header("X-Supabase-Api-Version", "2024-01-01"), header("X-Client-Info", clientInfo())};
    QByteArray payload;
    if (method != "GET" && method != "DELETE") {
        headers.append(header("Content-Type", "application/json;charset=UTF-8"));
        payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    const HttpReply reply = co_await c->requestUrl(method, QUrl(base + path, QUrl::TolerantMode), headers, payload);
    if (reply.status >= 300)
        throw authErrorFrom(reply);
    if (reply.body.trimmed().isEmpty())
        co_return QJsonObject();
    const auto json = parseJson(reply.body);
    if (!json || !json->isObject())
        throw AuthError(QStringLiteral("Unexpected reply of the auth service"), reply.status);
    co_return json->toObject();
}

void BackendClient::failIfOwnerGone(bool bound, const QPointer<QObject> &owner)
{
    if (bound && !owner)
        throw TransportError(QStringLiteral("the transfer was cancelled"), int(QNetworkReply::OperationCanceledError),
                             false);
}

void BackendClient::failIfClosed() const
{
    if (m_closing)
        throw TransportError(QStringLiteral("the gateway client was closed"),
                             int(QNetworkReply::OperationCanceledError), false);
}

} // namespace mw
