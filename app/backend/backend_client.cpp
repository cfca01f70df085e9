// The client core: HTTP access, the auth session and its refresh schedule.

#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/http_errors.h"
#include "backend/session_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>

namespace mw {

namespace {

constexpr int kTickMs = 30'000;       // refresh check interval
// With a check each 30 s, a token gets about three ticks between entering this 90 s window and
// expiring, so one failed refresh still leaves time for another.
constexpr qint64 kExpiryMarginS = 90; // refresh when the token expires within this
// Sent with sign-up, compared in legalAccepted() and stored by recordLegal(). After a change,
// users whose metadata holds the old value no longer match it.
const char kTermsVersion[] = "2026-11-beta-8";
// Used by registerDevice(). The X-Client-Info headers below carry their own literal copy of this
// version, so both have to change together.
const char kAppVersion[] = "1.0.0-beta";

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// Decodes the middle of the three dot-separated parts; the signature part is not read. Anything
// malformed gives an empty object, so callers see absent claims instead of an error.
QJsonObject decodeJwtPayload(const QString &jwt)
{
    const QStringList parts = jwt.split(u'.');
    if (parts.size() != 3)
        return {};
    const QByteArray raw = QByteArray::fromBase64(parts[1].toLatin1(),
                                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(raw).object();
}


// The order of the keys is the order of preference. A key holding a number, null or an empty
// string is passed over, so a later key can still supply the text.
QString firstString(const QJsonObject &o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        const QJsonValue v = o.value(QLatin1String(k));
        if (v.isString() && !v.toString().isEmpty())
            return v.toString();
    }
    return {};
}

// Used when the reply has no JSON message. A short plain-text body is shown as it is; an empty
// one, or one of 500 characters or more such as an HTML error page, becomes for instance "HTTP
// 502".
QString fallbackMessage(const HttpReply &reply)
{
    const QString text = QString::fromUtf8(reply.body).trimmed();
    if (!text.isEmpty() && text.size() < 500)
        return text;
    return QStringLiteral("HTTP %1").arg(reply.status);
}

// Fills the buffer in whole 32-bit words, so bytes must be a multiple of 4, or the tail stays
// uninitialized. 56 bytes are 14 words and give 112 hex digits.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(raw.data()),
                                         reinterpret_cast<quint32 *>(raw.data()) + bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

} // namespace

// --- errors from replies ---

std::optional<QJsonValue> parseJson(const QByteArray &body)
{
    // QJsonDocument takes only objects and arrays: wrap to read scalars too.
    QJsonParseError err{};
    // A body of 3 becomes [3] and yields 3. An empty body becomes [], and "1,2" becomes an array
    // of two; the size check turns both into nullopt, as it does not take them for one value.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

// The result becomes the last argument of TransportError in requestUrl(). Codes outside the list,
// such as a failed TLS handshake, give false.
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
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// A body that is not a JSON object is read as an empty one, so the message comes from
// fallbackMessage() and code, details and hint stay empty.
DatabaseError databaseErrorFrom(const HttpReply &reply)
{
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
    int status = reply.status;
    const QJsonValue sc = o.value(QLatin1String("statusCode"));
    // A positive statusCode in the body overrides the HTTP status, whether it comes as text or as
    // a number: HTTP 400 with "statusCode":"404" is reported as 404. Text that is not a number
    // converts to 0 and leaves the HTTP status in place.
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
    // The "code" field counts only when it is text. For {"code":400,"error_code":"x"} the number
    // is skipped and the code is "x", which signOutScope() can then compare with names like
    // session_not_found.
    if (o.value(QLatin1String("code")).isString())
        code = o.value(QLatin1String("code")).toString();
    else if (o.value(QLatin1String("error_code")).isString())
        code = o.value(QLatin1String("error_code")).toString();
    return AuthError(message, reply.status, code);
}

// Names match in any letter case and the first match wins. An absent header and one with an empty
// value both give an empty array.
QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

// --- session ---

struct BackendClient::Session
{
    // Written to the store by storeSession(), so changes to user have to be made here as well or
    // they are lost at the next start.
    QJsonObject raw; // the token response as stored
    QString accessToken;
    QString refreshToken;
    // Absolute time in seconds since the epoch, measured against the local clock; above 0 in each
    // session that fromTokenResponse() returns.
    qint64 expiresAt = 0;
    QJsonObject user;
    // Empty when the access token is not a readable JWT. userId(), email() and mfaNeeded() read
    // it.
    QJsonObject claims;

    // Serves both fresh token replies and sessions read back from the store. Returns nullopt
    // unless both tokens and an expiry time are there, so an existing session can be refreshed and
    // scheduled.
    static std::optional<Session> fromTokenResponse(QJsonObject o)
    {
        Session s;
        s.accessToken = o.value(QLatin1String("access_token")).toString();
        s.refreshToken = o.value(QLatin1String("refresh_token")).toString();
        const qint64 expiresIn = o.value(QLatin1String("expires_in")).toInteger();
        s.expiresAt = o.value(QLatin1String("expires_at")).toInteger();
        // A reply may give only a lifetime. At second 1000 an expires_in of 3600 becomes
        // expires_at 4600, which is also put into the stored object; otherwise a reload would
        // count the 3600 s again from the time of loading.
        if (s.expiresAt <= 0 && expiresIn > 0) {
            s.expiresAt = nowSeconds() + expiresIn;
            o.insert(QLatin1String("expires_at"), s.expiresAt);
        }
        if (s.accessToken.isEmpty() || s.refreshToken.isEmpty() || s.expiresAt <= 0)
            return std::nullopt;
        s.user = o.value(QLatin1String("user")).toObject();
        s.claims = decodeJwtPayload(s.accessToken);
        s.raw = o;
        return s;
    }
};

// The timer is only prepared here: start() or adoptSession() sets it running. With memory
// persistence nothing outlives the object, which is what verifyOnTemporaryClient() relies on.
BackendClient::BackendClient(const QUrl &projectUrl, const QString &publishableKey, Persistence persistence,
                             QObject *parent)
    : QObject(parent), m_url(projectUrl), m_key(publishableKey), m_persistence(persistence),
      m_net(new QNetworkAccessManager(this)), m_authChanges(new AuthChanges(this)), m_ticker(new QTimer(this))
{
    if (persistence == Persistence::stored)
        m_store = std::make_unique<KeychainSessionStore>(QStringLiteral("Murmelwick"),
                                                         KeychainSessionStore::defaultFallbackFolder());
    else
        m_store = std::make_unique<MemorySessionStore>();
    m_ticker->setInterval(kTickMs);
    connect(m_ticker, &QTimer::timeout, this, &BackendClient::onTick);
}

BackendClient::~BackendClient()
{
    if (m_busy > 0)
        qWarning("Murmelwick: gateway client destroyed with %d operations still suspended", m_busy);
}

// Forgets the session in memory without emitting signals and without touching the stored copy. The
// new generation makes a refresh still in flight discard its result.
void BackendClient::dispose()
{
    m_ticker->stop();
    m_session.reset();
    ++m_sessionGeneration;
}

// Ends the client without pulling it away from suspended operations. An idle client is scheduled
// for deletion at once; otherwise its running replies are aborted, which resumes the coroutines
// waiting on them. A second call does nothing.
void BackendClient::closeWhenIdle()
{
    if (m_closing)
        return;
    dispose();
    // From here on failIfClosed() throws, so a resumed operation cannot open a new request on the
    // closing client.
    m_closing = true;
    if (m_busy == 0) {
        deleteLater();
        return;
    }
    // Not from inside the caller's stack: the failed operations resume their callers, which
    // must not find the gateway half torn down.
    QMetaObject::invokeMethod(this, [this] {
        // The network manager is the parent of its replies, so this finds those still in flight.
        for (QNetworkReply *r : m_net->findChildren<QNetworkReply *>())
            r->abort();
    }, Qt::QueuedConnection);
}

// Throws the same type as a network failure, so callers need no separate case for a closed client.
// The code is that of a cancelled request and the last argument is false, unlike the result of
// isSocketLevelError() for that code.
void BackendClient::failIfClosed() const
{
    if (m_closing)
        throw TransportError(QStringLiteral("the gateway client was closed"), int(QNetworkReply::OperationCanceledError),
                             false);
}

QString BackendClient::projectRef() const { return m_url.host().section(u'.', 0, 0); }

// Derived from the first label of the host: for "abcd" the key is "sb-abcd-auth-token". Other
// entries add a suffix to it, so changing the format orphans sessions already stored.
QString BackendClient::storageKey() const { return QStringLiteral("sb-") + projectRef() + QStringLiteral("-auth-token"); }

// Prefers the user object and falls back to the "sub" claim of the token, because a token reply
// need not contain a user. An empty id counts as none, so a returned id is never empty.
std::optional<QString> BackendClient::userId() const
{
    if (!m_session)
        return std::nullopt;
    const QString id = m_session->user.value(QLatin1String("id")).toString();
    if (!id.isEmpty())
        return id;
    const QString sub = m_session->claims.value(QLatin1String("sub")).toString();
    return sub.isEmpty() ? std::nullopt : std::optional<QString>(sub);
}

std::optional<QString> BackendClient::email() const
{
    if (!m_session)
        return std::nullopt;
    QString e = m_session->user.value(QLatin1String("email")).toString();
    if (e.isEmpty())
        e = m_session->claims.value(QLatin1String("email")).toString();
    return e.isEmpty() ? std::nullopt : std::optional<QString>(e);
}

QJsonObject BackendClient::user() const { return m_session ? m_session->user : QJsonObject(); }

QJsonObject BackendClient::userMetadata() const
{
    return user().value(QLatin1String("user_metadata")).toObject();
}

QString BackendClient::accessToken() const { return m_session ? m_session->accessToken : QString(); }

qint64 BackendClient::expiresAt() const { return m_session ? m_session->expiresAt : 0; }

bool BackendClient::hasSession() const { return bool(m_session); }

QString BackendClient::requireUser() const
{
    const auto id = userId();
    if (!id)
        throw PlainError(QStringLiteral("Você não está logado."));
    return *id;
}

// Takes over a token reply as the current session. An incomplete reply throws before anything is
// changed, so the previous session survives it. Saving is a separate step: callers follow with
// storeSession().
void BackendClient::adoptSession(const QJsonObject &tokenResponse, AuthEvent event)
{
    auto s = Session::fromTokenResponse(tokenResponse);
    if (!s)
        throw AuthError(QStringLiteral("Auth session missing!"), 0, QStringLiteral("invalid_token_response"));
    m_session = std::make_unique<Session>(std::move(*s));
    // Invalidates refreshes started for the previous session; refreshOnce() compares this number
    // after its network call.
    ++m_sessionGeneration;
    // A client that signs in without start() having run, or after dispose(), needs the timer
    // started here, or its token would not be refreshed on schedule.
    if (!m_ticker->isActive())
        m_ticker->start();
    syncRealtimeAuth();
    // Session, generation and realtime state are set before the signals, so a listener that calls
    // back sees the new values.
    Q_EMIT accessTokenChanged(m_session->accessToken);
    Q_EMIT m_authChanges->changed(event);
}

// Clears memory only; callers remove the stored copy themselves. The generation rises even without
// a session, but signals go out only if there was one, so a repeated drop does not announce a
// second sign-out.
void BackendClient::dropSession(AuthEvent event)
{
    const bool had = bool(m_session);
    m_session.reset();
    ++m_sessionGeneration;
    syncRealtimeAuth();
    if (had) {
        Q_EMIT accessTokenChanged(QString());
        Q_EMIT m_authChanges->changed(event);
    }
}

// Writes whatever session is current at the call; without one it leaves the store as it is and
// does not erase it.
QCoro::Task<void> BackendClient::storeSession()
{
    if (!m_session)
        co_return;
    const Busy busy(this);
    co_await m_store->write(storageKey(), QJsonDocument(m_session->raw).toJson(QJsonDocument::Compact));
}

QCoro::Task<void> BackendClient::removeStoredSession()
{
    const QString key = storageKey();
    const Busy busy(this);
    co_await m_store->remove(key);
    co_await m_store->remove(key + QStringLiteral("-user"));
    // This entry is the one written by pkceChallenge().
    co_await m_store->remove(key + QStringLiteral("-code-verifier"));
}

// --- start and refresh ---

QCoro::Task<void> BackendClient::start()
{
    if (m_started)
        co_return;
    // Set before the first suspension, so a second call during the read returns at once and does
    // not load the session twice.
    m_started = true;
    m_ticker->start();
    const Busy busy(this);
    const auto stored = co_await m_store->read(storageKey());
    if (stored) {
        const QJsonObject o = QJsonDocument::fromJson(*stored).object();
        if (auto s = Session::fromTokenResponse(o)) {
            // Installed directly, not through adoptSession(): listeners get the single
            // initialSession event below, after the session had its chance to be refreshed or
            // dropped.
            m_session = std::make_unique<Session>(std::move(*s));
            ++m_sessionGeneration;
            if (m_session->expiresAt - nowSeconds() < kExpiryMarginS) {
                // One attempt only: start-up must not wait out a long outage;
                // the schedule keeps trying in the background.
                try {
                    co_await refreshWithRetry(1);
                } catch (const std::exception &e) {
                    // A network failure keeps the session for the next tick;
                    // a rejected token already dropped it.
                    std::fprintf(stderr, "Murmelwick: renovação da sessão falhou: %s\n", e.what());
                }
            }
        } else {
            // A stored value that is unreadable or lacks a token or expiry is cleared, so it is
            // not tried again at each start.
            co_await removeStoredSession();
        }
    }
    syncRealtimeAuth();
    // Emitted with or without a session, also after a failed refresh, so listeners can take it as
    // the end of loading.
    Q_EMIT m_authChanges->changed(AuthEvent::initialSession);
}

namespace {

// Started by onTick() and awaited by nobody, so failures have to be caught and logged in here.
QCoro::Task<void> scheduledRefresh(QPointer<BackendClient> client)
{
    try {
        co_await client->refreshSession();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Murmelwick: renovação da sessão falhou: %s\n", e.what());
    }
}

} // namespace

void BackendClient::onTick()
{
    // A running refresh is left alone. Without this check each tick during a slow one would add
    // another waiter.
    if (!m_session || m_refreshing)
        return;
    // A token with 90 s or more left is kept; at 89 s the refresh starts.
    if (m_session->expiresAt - nowSeconds() >= kExpiryMarginS)
        return;
    // The task is not awaited: it runs up to its first suspension and then continues from the
    // event loop.
    scheduledRefresh(this);
}

// Refreshes whatever time is left on the token, and throws without a session, where
// ensureFreshToken() returns quietly.
QCoro::Task<void> BackendClient::refreshSession()
{
    if (!m_session)
        throw AuthError(QStringLiteral("Auth session missing!"), 0, QStringLiteral("session_not_found"));
    co_await refreshWithRetry();
}

// Called before requests that carry the user's token. It does not promise a fresh token or even a
// session: a refused refresh drops the session, so callers must check m_session afterwards.
QCoro::Task<void> BackendClient::ensureFreshToken()
{
    if (!m_session)
        co_return;
    if (m_session->expiresAt - nowSeconds() >= kExpiryMarginS)
        co_return;
    try {
        co_await refreshWithRetry();
    } catch (const std::exception &) {
        // The request goes out with what there is; an expired token is
        // answered by the service, and the schedule keeps trying.
    }
}

// Lets one refresh run and makes concurrent callers wait for it. Network failures, retryable auth
// errors and 429 are tried again with doubling pauses, up to the given number of attempts; the
// last failure is rethrown to the caller that ran the loop.
QCoro::Task<void> BackendClient::refreshWithRetry(int attempts)
{
    if (m_refreshing) {
        // One refresh at a time: a refresh token is good for one use only.
        const Busy busy(this);
        // A waiter returns normally even if the refresh it joined has failed. It has to judge by
        // the session and its token, as request() does.
        co_await qCoro(this, &BackendClient::refreshFinished);
        failIfClosed();
        co_return;
    }
    m_refreshing = true;
    std::exception_ptr failure;
    int delayMs = 200;
    for (;;) {
        try {
            co_await refreshOnce();
            failure = nullptr;
            break;
        } catch (const TransportError &) {
            failure = std::current_exception();
        } catch (const AuthError &e) {
            failure = std::current_exception();
            // 5xx and "too many requests" may pass on a retry; a refusal will not.
            if (!e.retryable() && e.status() != 429)
                break;
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        // Network trouble or a busy service: try again within this tick.
        if (--attempts <= 0 || delayMs > kTickMs / 4 || m_closing)
            break;
        {
            const Busy busy(this);
            QTimer t;
            t.setSingleShot(true);
            t.start(delayMs);
            co_await t;
        }
        delayMs *= 2;
        // The session may have ended during the pause. The loop then stops with the earlier
        // failure still set, so the caller learns that no refresh took place.
        if (!m_session || m_closing)
            break;
    }
    // Cleared before the signal, because a waiter resumed by it may start a refresh of its own,
    // and would otherwise wait for a signal that has already passed.
    m_refreshing = false;
    Q_EMIT refreshFinished();
    if (failure)
        std::rethrow_exception(failure);
}

// One exchange of the refresh token for a new session. The generation taken before the call tells
// whether the session was replaced or dropped while the reply was on its way; if so, the result is
// not applied.
QCoro::Task<void> BackendClient::refreshOnce()
{
    if (!m_session)
        co_return;
    const quint64 generation = m_sessionGeneration;
    QJsonObject body{{QStringLiteral("refresh_token"), m_session->refreshToken}};
    QJsonObject reply;
    // A coroutine cannot await inside a catch block, so the refusal is kept here and the stored
    // session is removed after it.
    std::exception_ptr rejected;
    try {
        // The last argument must stay false: with the user token authCall() would enter
        // ensureFreshToken(), see the refresh running and wait for a signal that only this call
        // can bring about.
        reply = co_await authCall("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body, false);
    } catch (const AuthError &e) {
        // Only the service's refusal of the token ends the session; a session
        // replaced meanwhile (new sign-in) is not touched.
        const bool refused = e.status() == 400 || e.status() == 401 || e.status() == 403 || e.status() == 404;
        if (!refused || generation != m_sessionGeneration)
            throw;
        rejected = std::current_exception();
    }
    if (rejected) {
        dropSession(AuthEvent::signedOut);
        co_await removeStoredSession();
        std::rethrow_exception(rejected);
    }
    // For example, a sign-out during the call moves the generation from 3 to 4. Adopting the reply
    // then would sign the user in again.
    if (generation != m_sessionGeneration)
        co_return;
    adoptSession(reply, AuthEvent::tokenRefreshed);
    co_await storeSession();
}

// --- HTTP ---

QCoro::Task<HttpReply> BackendClient::requestUrl(QByteArray method, QUrl url,
                                                  Headers headers, QByteArray body,
                                                  int timeoutMs, ProgressFn uploadProgress,
                                                  ProgressFn downloadProgress)
{
    failIfClosed();
    QNetworkRequest req(url);
    // A later header replaces an earlier one of the same name, so the order of the list decides.
    for (const auto &[k, v] : headers)
        req.setRawHeader(k, v);
    // Zero or less sets no timeout on the request.
    if (timeoutMs > 0)
        req.setTransferTimeout(timeoutMs);
    // Redirects are followed, but not from https to http.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *raw = nullptr;
    if (method == "GET" && body.isEmpty())
        raw = m_net->get(req);
    else
        raw = m_net->sendCustomRequest(req, method, body);
    // Deletion is deferred because the coroutine can be resumed from within the reply's own
    // finished signal, where deleting it directly would destroy the sender.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(raw, [](QNetworkReply *r) { r->deleteLater(); });
    // The reply is also the context object, so the connection and its copy of the callback go away
    // with it.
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

// Sends a request as the signed-in user, or with the publishable key alone if there is no session.
// Adds the common headers and repeats the request at most once after a 401.
QCoro::Task<HttpReply> BackendClient::request(QByteArray method, QString path,
                                               Headers headers, QByteArray body,
                                               int timeoutMs, ProgressFn uploadProgress, ProgressFn downloadProgress)
{
    co_await ensureFreshToken();
    QString base = m_url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    // Paths begin with a slash, so a base ending in one would produce a double slash.
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl url(base + path, QUrl::TolerantMode);
    for (int attempt = 0;; ++attempt) {
        // Copied, because the session can be replaced during the request and the token actually
        // sent is compared below.
        const QString token = m_session ? m_session->accessToken : QString();
        Headers all{header("apikey", m_key.toUtf8()),
                    header("Authorization", "Bearer " + (token.isEmpty() ? m_key : token).toUtf8()),
                    header("X-Client-Info", "murmelwick/1.0.0-beta")};
        // Appended last, so a caller's header overrides a common one of the same name.
        all.append(headers);
        HttpReply reply = co_await requestUrl(method, url, all, body, timeoutMs, uploadProgress, downloadProgress);
        // A token the service already counts as expired (clocks apart, a
        // machine that slept) is refused before anything runs: refresh and
        // send once more.
        if (reply.status != 401 || token.isEmpty() || attempt > 0 || !m_session)
            co_return reply;
        try {
            // A single attempt, as a caller is waiting. If it fails, the original 401 is returned
            // instead of the refresh error.
            co_await refreshWithRetry(1);
        } catch (const std::exception &) {
            co_return reply;
        }
        // An unchanged token would only be refused again. This also covers a joined refresh that
        // failed without throwing here.
        if (!m_session || m_session->accessToken == token)
            co_return reply;
    }
}

// Calls the auth service and turns each status of 300 or above into AuthError. It goes straight to
// requestUrl(), without the repeat after a 401 that request() has.
QCoro::Task<QJsonObject> BackendClient::authCall(QByteArray method, QString path, QJsonObject body,
                                                  bool withUserToken)
{
    QString base = m_url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(u'/'))
        base.chop(1);
    QByteArray bearer = m_key.toUtf8();
    if (withUserToken) {
        co_await ensureFreshToken();
        // The refresh just awaited may have been refused and have dropped the session.
        // signOutScope() recognizes this code and treats it as already signed out.
        if (!m_session)
            throw AuthError(QStringLiteral("Auth session missing!"), 400, QStringLiteral("session_not_found"));
        bearer = m_session->accessToken.toUtf8();
    }
    Headers headers{header("apikey", m_key.toUtf8()), header("Authorization", "Bearer " + bearer),
                    header("X-Supabase-Api-Version", "2024-01-01"), header("X-Client-Info", "murmelwick/1.0.0-beta")};
    QByteArray payload;
    // For GET and DELETE the body argument is ignored, so callers pass an empty object.
    if (method != "GET" && method != "DELETE") {
        headers.append(header("Content-Type", "application/json;charset=UTF-8"));
        payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    const HttpReply reply = co_await requestUrl(method, QUrl(base + path, QUrl::TolerantMode), headers, payload);
    if (reply.status >= 300)
        throw authErrorFrom(reply);
    // Success without content, as for a sign-out, is an empty object and not a parse error.
    if (reply.body.trimmed().isEmpty())
        co_return QJsonObject();
    const auto json = parseJson(reply.body);
    if (!json || !json->isObject())
        throw AuthError(QStringLiteral("Unexpected reply of the auth service"), reply.status);
    co_return json->toObject();
}

// --- PKCE ---

QCoro::Task<QString> BackendClient::pkceChallenge(QString suffix)
{
    // 56 random values written as two hex digits each, as the official client does.
    const QString verifier = randomHex(56);
    const QByteArray stored = QJsonDocument(QJsonArray{verifier + suffix}).toJson(QJsonDocument::Compact);
    // Stored as a JSON string (strip the array brackets).
    {
        const Busy busy(this);
        co_await m_store->write(storageKey() + QStringLiteral("-code-verifier"), stored.mid(1, stored.size() - 2));
    }
    const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    // The 32 bytes of the digest become 43 URL-safe characters without padding.
    co_return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// --- sign-in, sign-up, sign-out ---

QCoro::Task<void> BackendClient::signIn(QString email, QString password)
{
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()}};
    const QJsonObject reply =
        co_await authCall("POST", QStringLiteral("/auth/v1/token?grant_type=password"), body, false);
    // The session is live and announced before it is saved, so if the write throws, the user is
    // signed in for this run although the caller sees an error.
    adoptSession(reply, AuthEvent::signedIn);
    co_await storeSession();
}

// Returns true when the service hands out a session at once and false when the account request
// succeeded without one, in which case nothing is adopted.
QCoro::Task<bool> BackendClient::signUp(QString displayName, QString email, QString password, QString username)
{
    const QString challenge = co_await pkceChallenge(QString());
    QJsonObject data{{QStringLiteral("username"), username.trimmed().toLower()},
                     {QStringLiteral("display_name"), displayName.trimmed()},
                     {QStringLiteral("accepted_terms_version"), QString::fromLatin1(kTermsVersion)}};
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("data"), data},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()},
                     {QStringLiteral("code_challenge"), challenge},
                     {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}};
    const QJsonObject reply = co_await authCall("POST", QStringLiteral("/auth/v1/signup"), body, false);
    if (reply.value(QLatin1String("access_token")).toString().isEmpty())
        co_return false;
    adoptSession(reply, AuthEvent::signedIn);
    co_await storeSession();
    co_return true;
}

QCoro::Task<bool> BackendClient::usernameAvailable(QString username)
{
    const QJsonObject args1{{QStringLiteral("p_username"), username}};
    const QJsonValue v = co_await rpc(QStringLiteral("username_available"), args1);
    // Anything but a JSON true, null included, counts as not available.
    co_return v.isBool() && v.toBool();
}

// Ends sessions on the service and then, unless the scope is "others", the one here. A network
// failure passes through before the local part, so the session stays; signOutLocal() handles that
// case.
QCoro::Task<void> BackendClient::signOutScope(QString scope)
{
    if (!m_session)
        co_return;
    try {
        const QJsonObject args2{};
        co_await authCall("POST", QStringLiteral("/auth/v1/logout?scope=") + scope, args2, true);
    } catch (const AuthError &e) {
        // The session is already gone on the service: signed out all the same.
        const bool gone = e.status() == 401 || e.status() == 403 || e.status() == 404
            || e.code() == QLatin1String("session_not_found");
        if (!gone)
            throw;
    }
    if (scope != QLatin1String("others")) {
        dropSession(AuthEvent::signedOut);
        co_await removeStoredSession();
    }
}

QCoro::Task<void> BackendClient::signOut() { co_await signOutScope(QStringLiteral("local")); }

QCoro::Task<void> BackendClient::signOutLocal()
{
    // The clean-up has to await, which a catch block does not allow, hence the flag.
    bool failed = false;
    try {
        co_await signOutScope(QStringLiteral("local"));
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        // Leaving this device must work offline too: the service forgets the
        // session when its refresh token expires.
        dropSession(AuthEvent::signedOut);
        // If the stored copy cannot be removed, the error is swallowed: the session in memory is
        // already gone.
        try {
            co_await removeStoredSession();
        } catch (const std::exception &) {
        }
    }
}

QCoro::Task<void> BackendClient::signOutOthers() { co_await signOutScope(QStringLiteral("others")); }

// --- recovery and password ---

QCoro::Task<void> BackendClient::sendRecoveryCode(QString email)
{
    const QString challenge = co_await pkceChallenge(QStringLiteral("/recovery"));
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("code_challenge"), challenge},
                     {QStringLiteral("code_challenge_method"), QStringLiteral("s256")},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()}};
    co_await authCall("POST", QStringLiteral("/auth/v1/recover"), body, false);
}

QCoro::Task<void> BackendClient::confirmRecovery(QString code, QString email, QString newPassword)
{
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("token"), code.trimmed()},
                     {QStringLiteral("type"), QStringLiteral("recovery")},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()}};
    const QJsonObject reply = co_await authCall("POST", QStringLiteral("/auth/v1/verify"), body, false);
    // The session has to be adopted first, since updatePassword() sends the user's token. If the
    // new password is then rejected, the user remains signed in through the recovery session.
    adoptSession(reply, AuthEvent::passwordRecovery);
    co_await storeSession();
    co_await updatePassword(newPassword);
}

QCoro::Task<void> BackendClient::updatePassword(QString newPassword)
{
    QJsonObject body{{QStringLiteral("password"), newPassword}};
    const QJsonObject user = co_await authCall("PUT", QStringLiteral("/auth/v1/user"), body, true);
    // The session may have ended during the call. The user goes into both copies so that the saved
    // session matches; the tokens and the generation stay as they are.
    if (m_session && !user.isEmpty()) {
        m_session->user = user;
        m_session->raw.insert(QLatin1String("user"), user);
        co_await storeSession();
    }
    Q_EMIT m_authChanges->changed(AuthEvent::userUpdated);
}

namespace {

// Checks a password by signing in with it. Only a non-retryable 400 is reported as
// wrong_current_password; an outage or rate limit passes through unchanged, so it is not mistaken
// for a wrong password.
QCoro::Task<void> verifyOnTemporaryClient(QUrl url, QString key, QString email, QString password)
{
    // A client of its own, in memory only, so that the main session is not touched.
    std::unique_ptr<BackendClient> temp(new BackendClient(url, key, BackendClient::Persistence::memory));
    std::exception_ptr failure;
    try {
        co_await temp->signIn(email, password);
    } catch (const AuthError &e) {
        if (e.retryable() || e.status() != 400)
            failure = std::current_exception();
        else
            failure = std::make_exception_ptr(PlainError(QStringLiteral("wrong_current_password")));
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // Ends the session that the check opened on the service. After a failed sign-in there is
        // none and this returns at once.
        co_await temp->signOut();
    } catch (...) {
    }
    temp->dispose();
    temp.reset();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

// Confirms the current password before setting the new one; a failure in either step ends the
// change with its error.
QCoro::Task<void> BackendClient::changePassword(QString currentPassword, QString newPassword, bool endOtherSessions)
{
    const auto mail = email();
    if (!mail)
        throw PlainError(QStringLiteral("Você não está logado."));
    {
        const Busy busy(this);
        co_await verifyOnTemporaryClient(m_url, m_key, *mail, currentPassword);
    }
    co_await updatePassword(newPassword);
    if (endOtherSessions) {
        // The password is already changed at this point, so a failure to end the other sessions
        // does not make the call fail.
        try {
            co_await signOutOthers();
        } catch (...) {
        }
    }
}

// --- two-step verification ---

QCoro::Task<bool> BackendClient::mfaNeeded()
{
    // The assurance levels as the official client computes them from the
    // session: the token's level, and aal2 as the next one when the user has
    // a verified factor.
    if (!m_session)
        co_return false;
    const QString current = m_session->claims.value(QLatin1String("aal")).toString();
    bool verifiedFactor = false;
    for (const QJsonValue &f : m_session->user.value(QLatin1String("factors")).toArray())
        if (f.toObject().value(QLatin1String("status")).toString() == QLatin1String("verified"))
            verifiedFactor = true;
    // With a verified factor and a token at "aal1" the next level is "aal2" and the answer is
    // true. With the token at "aal2", or without a verified factor, it is false.
    const QString next = verifiedFactor ? QStringLiteral("aal2") : current;
    co_return next == QLatin1String("aal2") && current != QLatin1String("aal2");
}

// Asks the service for the current user, updates the session's copy with it and returns the first
// verified factor. The update stays in memory until something calls storeSession().
QCoro::Task<std::optional<QString>> BackendClient::mfaFactorId()
{
    const QJsonObject args3{};
    const QJsonObject user = co_await authCall("GET", QStringLiteral("/auth/v1/user"), args3, true);
    if (m_session && !user.isEmpty()) {
        m_session->user = user;
        m_session->raw.insert(QLatin1String("user"), user);
    }
    for (const QJsonValue &f : user.value(QLatin1String("factors")).toArray()) {
        const QJsonObject o = f.toObject();
        if (o.value(QLatin1String("status")).toString() == QLatin1String("verified"))
            co_return o.value(QLatin1String("id")).toString();
    }
    co_return std::nullopt;
}

QCoro::Task<void> BackendClient::mfaLogin(QString code)
{
    const auto factor = co_await mfaFactorId();
    if (!factor)
        throw PlainError(QStringLiteral("Nenhum app autenticador está ativado nesta conta."));
    // Login and the end of enrolment use the same challenge and verify steps, so one method serves
    // both.
    co_await mfaConfirmEnroll(*factor, code);
}

// Removes unverified factors left by earlier attempts, then requests a new TOTP factor. The factor
// is not active yet: mfaConfirmEnroll() has to follow with a code from the app.
QCoro::Task<MfaEnrollment> BackendClient::mfaStartEnroll()
{
    try {
        const QJsonObject args4{};
        const QJsonObject user = co_await authCall("GET", QStringLiteral("/auth/v1/user"), args4, true);
        for (const QJsonValue &f : user.value(QLatin1String("factors")).toArray()) {
            const QJsonObject o = f.toObject();
            const QJsonObject args5{};
            // Verified factors are kept, or starting an enrolment would switch off a working one.
            // The first failed deletion ends the clean-up.
            if (o.value(QLatin1String("status")).toString() != QLatin1String("verified"))
                co_await authCall("DELETE", QStringLiteral("/auth/v1/factors/") + o.value(QLatin1String("id")).toString(), args5, true);
        }
    } catch (const std::exception &) {
        // Leftovers stay; the enrolment below may still work.
    }
    const QJsonObject args6{{QStringLiteral("factor_type"), QStringLiteral("totp")}};
    const QJsonObject reply = co_await authCall(
        "POST", QStringLiteral("/auth/v1/factors"), args6,
        true);
    const QString secret = reply.value(QLatin1String("totp")).toObject().value(QLatin1String("secret")).toString();
    if (secret.isEmpty())
        throw PlainError(QStringLiteral("Não consegui gerar a chave de segurança."));
    MfaEnrollment out;
    out.factorId = reply.value(QLatin1String("id")).toString();
    out.secret = secret;
    out.uri = totpProvisioningUri(email().value_or(QString()), secret);
    co_return out;
}

QCoro::Task<void> BackendClient::mfaConfirmEnroll(QString factorId, QString code)
{
    const QString base = QStringLiteral("/auth/v1/factors/") + factorId;
    const QJsonObject args7{{QStringLiteral("factorId"), factorId}};
    // The code is checked against this challenge, so its id has to accompany the code in the next
    // call.
    const QJsonObject challenge = co_await authCall(
        "POST", base + QStringLiteral("/challenge"), args7, true);
    const QJsonObject args8{{QStringLiteral("challenge_id"), challenge.value(QLatin1String("id")).toString()}, {QStringLiteral("code"), code.trimmed()}};
    const QJsonObject reply = co_await authCall(
        "POST", base + QStringLiteral("/verify"), args8,
        true);
    // The reply is a complete new session whose token replaces the old one; without tokens in it
    // adoptSession() throws and the old session stays.
    adoptSession(reply, AuthEvent::mfaChallengeVerified);
    co_await storeSession();
    syncRealtimeAuth();
}

QCoro::Task<void> BackendClient::mfaCancelEnroll(QString factorId)
{
    try {
        const QJsonObject args9{};
        co_await authCall("DELETE", QStringLiteral("/auth/v1/factors/") + factorId, args9, true);
    } catch (const std::exception &) {
    }
}

// Removes the first verified factor; without one it returns without an event.
QCoro::Task<void> BackendClient::mfaDisable()
{
    const auto factor = co_await mfaFactorId();
    if (!factor)
        co_return;
    const QJsonObject args10{};
    co_await authCall("DELETE", QStringLiteral("/auth/v1/factors/") + *factor, args10, true);
    // The factor list of the session changes; its token follows at the next refresh.
    try {
        // Called for its side effect of updating the session's user, so that mfaNeeded() no longer
        // finds the removed factor.
        co_await mfaFactorId();
    } catch (const std::exception &) {
    }
    Q_EMIT m_authChanges->changed(AuthEvent::userUpdated);
}

// --- account state ---

QCoro::Task<std::optional<QString>> BackendClient::suspensionReason()
{
    try {
        const QJsonValue v = co_await rpc(QStringLiteral("suspension_status"));
        const QJsonArray rows = v.toArray();
        if (rows.isEmpty() || !rows.at(0).isObject())
            co_return std::nullopt;
        const QJsonObject first = rows.at(0).toObject();
        if (first.value(QLatin1String("suspended")) != QJsonValue(true))
            co_return std::nullopt;
        co_return first.value(QLatin1String("reason")).toString();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

// Tells whether the current terms are accepted. A failed check answers true, so an outage does not
// hold the user up at the terms.
QCoro::Task<bool> BackendClient::legalAccepted()
{
    try {
        const QJsonObject args11{{QStringLiteral("p_version"), QString::fromLatin1(kTermsVersion)}};
        const QJsonValue v = co_await rpc(QStringLiteral("has_accepted_legal"), args11);
        if (v == QJsonValue(true))
            co_return true;
        // The service has no record, but the user's metadata names this version, which signUp()
        // sends along. The acceptance is then recorded; if that fails, the catch below still
        // answers true.
        if (userMetadata().value(QLatin1String("accepted_terms_version")).toString() == QLatin1String(kTermsVersion)) {
            co_await recordLegal();
            co_return true;
        }
        co_return false;
    } catch (const std::exception &) {
        co_return true;
    }
}

QCoro::Task<void> BackendClient::recordLegal()
{
    const QJsonObject args12{{QStringLiteral("p_version"), QString::fromLatin1(kTermsVersion)}};
    co_await rpc(QStringLiteral("record_legal_acceptance"), args12);
}

QCoro::Task<void> BackendClient::registerDevice()
{
    QString platform = QSysInfo::kernelType();
#ifdef Q_OS_WIN
    platform = QStringLiteral("windows");
#endif
    // Gives "Linux" for "linux". The check for empty comes first because indexing an empty string
    // is out of range.
    if (!platform.isEmpty())
        platform[0] = platform[0].toUpper();
    try {
        const QJsonObject args13{{QStringLiteral("p_name"), QSysInfo::machineHostName()}, {QStringLiteral("p_platform"), platform}, {QStringLiteral("p_app_version"), QString::fromLatin1(kAppVersion)}};
        co_await rpc(QStringLiteral("register_device"), args13);
    } catch (const std::exception &) {
    }
}

// Tests only whether the host name resolves within 4 s, not whether the service answers. The timer
// and the lookup race for one promise: the first sets the result, the other finds it finished and
// leaves it.
QCoro::Task<bool> BackendClient::isReachable()
{
    const QString host = m_url.host();
    if (host.isEmpty())
        co_return false;
    // Shared, because both callbacks hold it and either can run after this coroutine has returned.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    QTimer *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, timer, [promise, timer] {
        if (!promise->future().isFinished()) {
            promise->addResult(false);
            promise->finish();
        }
        // Runs even when the lookup has won, so the timer object lives for the full 4 s unless the
        // client is destroyed first.
        timer->deleteLater();
    });
    timer->start(4000);
    // With the client as context, the callback is not run once the client is gone.
    QHostInfo::lookupHost(host, this, [promise](const QHostInfo &info) {
        if (promise->future().isFinished())
            return;
        promise->addResult(info.error() == QHostInfo::NoError && !info.addresses().isEmpty());
        promise->finish();
    });
    const Busy busy(this);
    const bool ok = co_await future;
    co_return ok;
}

} // namespace mw
