// The client's auth session: its life (start, store, close), identity and refresh schedule.

#include "backend/backend.h"
#include "backend/storage_upload.h"
#include "backend/transport.h"
#include "backend/client_session.h"
#include "backend/session_store.h"
#include "shell/console_log.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace mw {

namespace {

constexpr int kTickMs = 30'000; // refresh check interval
// Three ticks fit in this margin, so the first tick to see a token inside it finds roughly 60 to
// 90 s left, and later ticks can try again before expiry.
constexpr qint64 kExpiryMarginS = 90; // refresh when the token expires within this

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

QJsonObject decodeJwtPayload(const QString &jwt)
{
    const QStringList parts = jwt.split(u'.');
    if (parts.size() != 3)
        return {};
    const QByteArray raw =
        QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(raw).object();
}

} // namespace

// --- session ---

std::optional<BackendClient::Session> BackendClient::Session::fromTokenResponse(QJsonObject o)
{
    // o is a copy, so it can be completed here before it is kept in raw. Both tokens and an expiry
    // are required; user may be absent and becomes an empty object.
    Session s;
    s.accessToken = o.value(QLatin1String("access_token")).toString();
    s.refreshToken = o.value(QLatin1String("refresh_token")).toString();
    const qint64 expiresIn = o.value(QLatin1String("expires_in")).toInteger();
    s.expiresAt = o.value(QLatin1String("expires_at")).toInteger();
    // A relative lifetime becomes an absolute time and is written back, so that a session loaded
    // from storage later does not start a new lifetime: expires_in 3600 received at 1,000,000 is
    // kept as expires_at 1,003,600. An expires_at already present wins.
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

// The helper objects are children of this one and are deleted with it. The ticker is only set up
// here; start() or adoptSession() sets it running.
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
        qCWarning(lcGateway) << "gateway client destroyed with" << m_busy << "operations still suspended";
}

// Forgets the session in memory without a signal and leaves the stored copy alone. The new
// generation number makes a refresh still in flight discard its reply instead of bringing the
// session back.
void BackendClient::dispose()
{
    m_ticker->stop();
    m_session.reset();
    ++m_sessionGeneration;
}

void BackendClient::closeWhenIdle()
{
    if (m_closing)
        return;
    dispose();
    m_closing = true;
    if (m_busy == 0) {
        deleteLater();
        return;
    }
    // Not from inside the caller's stack: the failed operations resume their callers, which
    // must not find the gateway half torn down.
    QMetaObject::invokeMethod(
        this,
        [this] {
            for (QNetworkReply *r : m_net->findChildren<QNetworkReply *>())
                r->abort();
            for (StreamUpload *u : findChildren<StreamUpload *>())
                u->abort();
        },
        Qt::QueuedConnection);
}

QString BackendClient::projectRef() const { return m_url.host().section(u'.', 0, 0); }

QString BackendClient::storageKey() const
{
    // A hosted project's first host label names it. A local stack has none (an address or
    // "localhost"), and two stacks on one machine differ only by port: both go in the name,
    // so that their sessions do not overwrite each other.
    const QString host = m_url.host();
    const bool named = host.contains(u'.') && QHostAddress(host).isNull();
    if (named)
        return QStringLiteral("sb-") + projectRef() + QStringLiteral("-auth-token");
    QString local = host;
    for (QChar &c : local)
        if (!c.isLetterOrNumber())
            c = u'-';
    // localhost with port 54321 gives sb-localhost-54321-auth-token. A URL without an explicit
    // port reports -1 and gets no suffix.
    if (m_url.port() > 0)
        local += u'-' + QString::number(m_url.port());
    return QStringLiteral("sb-") + local + QStringLiteral("-auth-token");
}

// The user object comes first, then the token's sub claim, since a token response without a user
// still makes a session. An empty string counts as no id.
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

BackendClient::Session BackendClient::Session::fromReply(const QJsonObject &tokenResponse)
{
    auto s = fromTokenResponse(tokenResponse);
    if (!s)
        throw AuthError(QStringLiteral("Auth session missing!"), 0, QStringLiteral("invalid_token_response"));
    return std::move(*s);
}

// Makes the session current in memory only; refreshOnce() follows up with storeSession(). The
// session is in place before the signals go out, so a handler that asks for the token gets the new
// one.
void BackendClient::adoptSession(Session session, AuthEvent event)
{
    m_session = std::make_unique<Session>(std::move(session));
    ++m_sessionGeneration;
    if (!m_ticker->isActive())
        m_ticker->start();
    syncRealtimeAuth();
    Q_EMIT accessTokenChanged(m_session->accessToken);
    Q_EMIT m_authChanges->changed(event);
}

void BackendClient::dropSession(AuthEvent event)
{
    // Remembered before the reset: listeners hear of the drop only if there was a session, while
    // the generation moves on either way.
    const bool had = bool(m_session);
    m_session.reset();
    ++m_sessionGeneration;
    syncRealtimeAuth();
    if (had) {
        Q_EMIT accessTokenChanged(QString());
        Q_EMIT m_authChanges->changed(event);
    }
}

QCoro::Task<void> BackendClient::storeSession()
{
    if (!m_session)
        co_return;
    const Busy busy(this);
    // raw is written rather than the parsed fields, so fromTokenResponse() can read it back with
    // the expires_at it filled in. The JSON is built before the coroutine suspends, so a later
    // change of session does not alter this write.
    co_await m_store->write(storageKey(), QJsonDocument(m_session->raw).toJson(QJsonDocument::Compact));
}

QCoro::Task<void> BackendClient::removeStoredSession()
{
    const QString key = storageKey();
    const Busy busy(this);
    co_await m_store->remove(key);
    co_await m_store->remove(key + QStringLiteral("-user"));
    co_await m_store->remove(key + QStringLiteral("-code-verifier"));
}

// --- start and refresh ---

QCoro::Task<void> BackendClient::start()
{
    if (m_started)
        co_return;
    // Set before the first suspension, so a second call during the read returns at once.
    m_started = true;
    m_ticker->start();
    const Busy busy(this);
    const auto stored = co_await m_store->read(storageKey());
    if (stored) {
        const QJsonObject o = QJsonDocument::fromJson(*stored).object();
        if (auto s = Session::fromTokenResponse(o)) {
            // Set directly, not through adoptSession(), which would announce a change for a
            // session that was merely loaded. initialSession below reports it, and is sent even
            // when there is none.
            m_session = std::make_unique<Session>(std::move(*s));
            ++m_sessionGeneration;
            // A token already expired passes this test too: 40 s past expiry gives -40, which is
            // below 90.
            if (m_session->expiresAt - nowSeconds() < kExpiryMarginS) {
                // One attempt only: start-up must not wait out a long outage;
                // the schedule keeps trying in the background.
                try {
                    co_await refreshWithRetry(1);
                } catch (const std::exception &e) {
                    // A network failure keeps the session for the next tick;
                    // a rejected token already dropped it.
                    qCWarning(lcConsole).noquote() << "renovação da sessão falhou:" << e.what();
                }
            }
        } else {
            co_await removeStoredSession();
        }
    }
    syncRealtimeAuth();
    Q_EMIT m_authChanges->changed(AuthEvent::initialSession);
}

namespace {

// onTick() does not await this coroutine, so a failure has to end here, in the log. The client is
// not touched after the await.
QCoro::Task<void> scheduledRefresh(QPointer<BackendClient> client)
{
    try {
        co_await client->refreshSession();
    } catch (const std::exception &e) {
        qCWarning(lcConsole).noquote() << "renovação da sessão falhou:" << e.what();
    }
}

} // namespace

void BackendClient::onTick()
{
    // Without the second test, each tick during a long refresh would add one more waiter for
    // refreshFinished.
    if (!m_session || m_refreshing)
        return;
    if (m_session->expiresAt - nowSeconds() >= kExpiryMarginS)
        return;
    scheduledRefresh(this);
}

QCoro::Task<void> BackendClient::refreshSession()
{
    if (!m_session)
        throw AuthError(QStringLiteral("Auth session missing!"), 0, QStringLiteral("session_not_found"));
    co_await refreshWithRetry();
}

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

QCoro::Task<void> BackendClient::refreshWithRetry(int attempts)
{
    if (m_refreshing) {
        // One refresh at a time: a refresh token is good for one use only.
        const Busy busy(this);
        // The waiter does not learn how the other refresh ended: it returns normally even after a
        // failure, so callers such as request() compare the token themselves. Only a closed client
        // makes it throw.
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
        // The session may have gone during the wait. Leaving here keeps the last failure for the
        // caller; another refreshOnce() without a session would return as if it had succeeded.
        if (!m_session || m_closing)
            break;
    }
    // Cleared before the signal, so a waiter that resumes and needs another refresh starts one
    // instead of waiting for a signal already sent.
    m_refreshing = false;
    Q_EMIT refreshFinished();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> BackendClient::refreshOnce()
{
    if (!m_session)
        co_return;
    const quint64 generation = m_sessionGeneration;
    QJsonObject body{{QStringLiteral("refresh_token"), m_session->refreshToken}};
    QJsonObject reply;
    std::exception_ptr rejected;
    try {
        reply = co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body,
                                        false);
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
    if (generation != m_sessionGeneration)
        co_return;
    adoptSession(Session::fromReply(reply), AuthEvent::tokenRefreshed);
    co_await storeSession();
}

} // namespace mw
