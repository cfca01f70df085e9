// The client's calls to the auth service and the account state: sign-in, sign-up and
// sign-out, recovery and password, two-step verification, terms, suspension, devices.

#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/http_errors.h"
#include "backend/client_session.h"
#include "backend/session_store.h"
#include "shell/build_settings.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>

#include <qcoro/qcorofuture.h>

namespace mw {

namespace {

// Ties three places together: signUp sends it in the user's metadata, legalAccepted asks about it
// and compares the metadata with it, and recordLegal records it. Changing it makes legalAccepted
// ask about the new version, so earlier acceptances no longer match.
const char kTermsVersion[] = "2026-11-beta-8";

// `bytes` must be a multiple of 4, because the buffer starts uninitialised and is filled in whole
// 32-bit words. For 56 bytes that is 14 words, giving 112 hex digits.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(raw.data()),
                                         reinterpret_cast<quint32 *>(raw.data()) + bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

} // namespace

// --- PKCE ---

QCoro::Task<QString> BackendClient::pkceChallenge(QString suffix)
{
    // 56 random values written as two hex digits each, as the official client does.
    const QString verifier = randomHex(56);
    // A JSON document here needs an array or object at its top, so the text is wrapped in a
    // one-element array to get its quotes and escapes. Compact form matters: with exactly one
    // bracket at each end, ["ab/recovery"] becomes "ab/recovery" after the cut, while indented
    // output would leave line breaks behind.
    const QByteArray stored = QJsonDocument(QJsonArray{verifier + suffix}).toJson(QJsonDocument::Compact);
    // Stored as a JSON string (strip the array brackets).
    {
        // Keeps the client alive while the store write is suspended. The scope can end before the
        // hashing, which works on locals only.
        const Busy busy(this);
        co_await m_store->write(storageKey() + QStringLiteral("-code-verifier"), stored.mid(1, stored.size() - 2));
    }
    // The hash covers the verifier without its suffix, which goes into the stored copy alone. The
    // 32-byte digest becomes 43 characters of unpadded base64url.
    const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    co_return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// --- sign-in, sign-up, sign-out ---

QCoro::Task<void> BackendClient::signIn(QString email, QString password)
{
    // Only the address is trimmed. Spaces at the ends of a password may belong to it, so it is
    // sent exactly as given.
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()}};
    // The last argument is false in the calls that work without a session (sign-in, sign-up,
    // recovery) and true in those that act on the current one.
    const QJsonObject reply =
        co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/token?grant_type=password"), body, false);
    // Adopting comes first because storeSession takes no argument and works from the client's own
    // state.
    adoptSession(Session::fromReply(reply), AuthEvent::signedIn);
    co_await storeSession();
}

// Returns true when the account is signed in at once. False is not a failure: the service accepted
// the request but sent no session, as it does while the address awaits confirmation, and the
// client's session is left as it was.
QCoro::Task<bool> BackendClient::signUp(QString displayName, QString email, QString password, QString username)
{
    const QString challenge = co_await pkceChallenge(QString());
    // This object becomes the user's metadata on the service. legalAccepted later reads
    // accepted_terms_version back from it, so the key must stay the same in both places.
    QJsonObject data{{QStringLiteral("username"), username.trimmed().toLower()},
                     {QStringLiteral("display_name"), displayName.trimmed()},
                     {QStringLiteral("accepted_terms_version"), QString::fromLatin1(kTermsVersion)}};
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("data"), data},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()},
                     {QStringLiteral("code_challenge"), challenge},
                     {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}};
    const QJsonObject reply = co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/signup"), body, false);
    // A missing or non-text token also reads as an empty string, so this one test covers every
    // reply without a session.
    if (reply.value(QLatin1String("access_token")).toString().isEmpty())
        co_return false;
    adoptSession(Session::fromReply(reply), AuthEvent::signedIn);
    co_await storeSession();
    co_return true;
}

QCoro::Task<bool> BackendClient::usernameAvailable(QString username)
{
    const QJsonObject args{{QStringLiteral("p_username"), username}};
    const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("username_available"), args);
    // A null or any other non-boolean answer counts as taken; a failed call throws instead of
    // returning false.
    co_return v.isBool() && v.toBool();
}

QCoro::Task<void> BackendClient::signOutScope(QString scope)
{
    if (!m_session)
        co_return;
    try {
        const QJsonObject args{};
        co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/logout?scope=") + scope, args, true);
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

// Tries the normal sign-out first and falls back to clearing this device alone. Unlike signOut, it
// leaves the person signed out here even when the service cannot be reached.
QCoro::Task<void> BackendClient::signOutLocal()
{
    // C++ does not allow co_await inside a catch handler, so the failure is noted here and the
    // fallback runs after the block.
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
    co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/recover"), body, false);
}

// The emailed code is exchanged for a full session, which updatePassword then needs. If the new
// password is refused, nothing here undoes that session, so updatePassword can be called again
// without another code.
QCoro::Task<void> BackendClient::confirmRecovery(QString code, QString email, QString newPassword)
{
    QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                     {QStringLiteral("token"), code.trimmed()},
                     {QStringLiteral("type"), QStringLiteral("recovery")},
                     {QStringLiteral("gotrue_meta_security"), QJsonObject()}};
    const QJsonObject reply = co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/verify"), body, false);
    adoptSession(Session::fromReply(reply), AuthEvent::passwordRecovery);
    co_await storeSession();
    co_await updatePassword(newPassword);
}

QCoro::Task<void> BackendClient::updatePassword(QString newPassword)
{
    QJsonObject body{{QStringLiteral("password"), newPassword}};
    const QJsonObject user = co_await Wire::authCall(this, "PUT", QStringLiteral("/auth/v1/user"), body, true);
    // The session is checked again because a sign-out may have happened while the request was
    // suspended. The parsed user and the raw reply's copy are replaced together so that they do
    // not disagree.
    if (m_session && !user.isEmpty()) {
        m_session->user = user;
        m_session->raw.insert(QLatin1String("user"), user);
        co_await storeSession();
    }
    Q_EMIT m_authChanges->changed(AuthEvent::userUpdated);
}

namespace {

// Proves the password by signing in with it. An error is kept in `failure` rather than thrown at
// once, so that the temporary session is ended and its client deleted on every path before the
// caller sees it.
QCoro::Task<void> verifyOnTemporaryClient(QUrl url, QString key, QString email, QString password)
{
    // A client of its own, in memory only, so that the main session is not touched.
    std::unique_ptr<BackendClient> temp(new BackendClient(url, key, BackendClient::Persistence::memory));
    std::exception_ptr failure;
    try {
        co_await temp->signIn(email, password);
    } catch (const AuthError &e) {
        // Only a non-retryable 400 is read as a wrong password. Anything else, such as a 429 for
        // too many attempts, passes through unchanged, so the person is not told that a correct
        // password is wrong.
        if (e.retryable() || e.status() != 400)
            failure = std::current_exception();
        else
            failure = std::make_exception_ptr(PlainError(QStringLiteral("wrong_current_password")));
    } catch (...) {
        failure = std::current_exception();
    }
    // Ends the extra session on the service; after a failed sign-in there is none and this returns
    // at once. An error here is ignored because it says nothing about the password.
    try {
        co_await temp->signOut();
    } catch (...) {
    }
    temp->dispose();
    temp.reset();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

// The order matters: the current password is proved before anything changes, and the other
// sessions end only after the new one is set.
QCoro::Task<void> BackendClient::changePassword(QString currentPassword, QString newPassword, bool endOtherSessions)
{
    const auto mail = email();
    if (!mail)
        throw PlainError(QStringLiteral("Você não está logado."));
    {
        // The temporary client counts only its own work as busy, so this client has to be held
        // separately during the check.
        const Busy busy(this);
        co_await verifyOnTemporaryClient(m_url, m_key, *mail, currentPassword);
    }
    co_await updatePassword(newPassword);
    if (endOtherSessions) {
        // The password has already changed by now; letting this error out would make the whole
        // change look failed.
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
    // Works from the session in memory, without a request. A token at aal1 with a verified factor
    // gives next = aal2, so true; once the code is confirmed the token says aal2 and the answer is
    // false. With no verified factor, next equals current, so false.
    const QString current = m_session->claims.value(QLatin1String("aal")).toString();
    bool verifiedFactor = false;
    for (const QJsonValue &f : m_session->user.value(QLatin1String("factors")).toArray())
        if (f.toObject().value(QLatin1String("status")).toString() == QLatin1String("verified"))
            verifiedFactor = true;
    const QString next = verifiedFactor ? QStringLiteral("aal2") : current;
    co_return next == QLatin1String("aal2") && current != QLatin1String("aal2");
}

// Returns the first verified factor in the order the service lists them. It also refreshes the
// session's user in memory, without storing it, and mfaDisable depends on that side effect.
QCoro::Task<std::optional<QString>> BackendClient::mfaFactorId()
{
    const QJsonObject args{};
    const QJsonObject user = co_await Wire::authCall(this, "GET", QStringLiteral("/auth/v1/user"), args, true);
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
    // Signing in and finishing an enrolment use the same challenge and verify steps, so one method
    // serves both.
    co_await mfaConfirmEnroll(*factor, code);
}

QCoro::Task<MfaEnrollment> BackendClient::mfaStartEnroll()
{
    try {
        const QJsonObject noBody{};
        const QJsonObject user = co_await Wire::authCall(this, "GET", QStringLiteral("/auth/v1/user"), noBody, true);
        for (const QJsonValue &f : user.value(QLatin1String("factors")).toArray()) {
            const QJsonObject o = f.toObject();
            if (o.value(QLatin1String("status")).toString() != QLatin1String("verified"))
                co_await Wire::authCall(this, "DELETE",
                                        QStringLiteral("/auth/v1/factors/") + o.value(QLatin1String("id")).toString(),
                                        noBody, true);
        }
    } catch (const std::exception &) {
        // Leftovers stay; the enrolment below may still work.
    }
    const QJsonObject factor{{QStringLiteral("factor_type"), QStringLiteral("totp")}};
    const QJsonObject reply = co_await Wire::authCall(this, "POST", QStringLiteral("/auth/v1/factors"), factor, true);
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
    const QJsonObject challengeBody{{QStringLiteral("factorId"), factorId}};
    const QJsonObject challenge =
        co_await Wire::authCall(this, "POST", base + QStringLiteral("/challenge"), challengeBody, true);
    const QJsonObject verifyBody{{QStringLiteral("challenge_id"), challenge.value(QLatin1String("id")).toString()},
                                 {QStringLiteral("code"), code.trimmed()}};
    const QJsonObject reply = co_await Wire::authCall(this, "POST", base + QStringLiteral("/verify"), verifyBody, true);
    adoptSession(Session::fromReply(reply), AuthEvent::mfaChallengeVerified);
    co_await storeSession();
    syncRealtimeAuth();
}

QCoro::Task<void> BackendClient::mfaCancelEnroll(QString factorId)
{
    try {
        const QJsonObject args{};
        co_await Wire::authCall(this, "DELETE", QStringLiteral("/auth/v1/factors/") + factorId, args, true);
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> BackendClient::mfaDisable()
{
    const auto factor = co_await mfaFactorId();
    if (!factor)
        co_return;
    const QJsonObject args{};
    co_await Wire::authCall(this, "DELETE", QStringLiteral("/auth/v1/factors/") + *factor, args, true);
    // The factor list of the session changes; its token follows at the next refresh.
    try {
        // Called only to reload the user, so that mfaNeeded stops seeing the deleted factor. Its
        // failure is ignored since the factor is already gone from the service.
        co_await mfaFactorId();
    } catch (const std::exception &) {
    }
    Q_EMIT m_authChanges->changed(AuthEvent::userUpdated);
}

// --- account state ---

QCoro::Task<std::optional<QString>> BackendClient::suspensionReason()
{
    try {
        const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("suspension_status"));
        const QJsonArray rows = v.toArray();
        if (rows.isEmpty() || !rows.at(0).isObject())
            co_return std::nullopt;
        const QJsonObject first = rows.at(0).toObject();
        // Only a JSON true counts as suspended; null, 1 or "true" do not.
        if (first.value(QLatin1String("suspended")) != QJsonValue(true))
            co_return std::nullopt;
        // A suspension without a stated reason gives an empty string, not none, so callers must
        // test whether a value is present rather than whether it is empty.
        co_return first.value(QLatin1String("reason")).toString();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> BackendClient::legalAccepted()
{
    try {
        const QJsonObject args{{QStringLiteral("p_version"), QString::fromLatin1(kTermsVersion)}};
        const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("has_accepted_legal"), args);
        if (v == QJsonValue(true))
            co_return true;
        if (GatewayAccess::user(this)
                .value(QLatin1String("user_metadata"))
                .toObject()
                .value(QLatin1String("accepted_terms_version"))
                .toString()
            == QLatin1String(kTermsVersion)) {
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
    const QJsonObject args{{QStringLiteral("p_version"), QString::fromLatin1(kTermsVersion)}};
    co_await Wire::rpc(this, QStringLiteral("record_legal_acceptance"), args);
}

QCoro::Task<void> BackendClient::registerDevice()
{
    QString platform = QSysInfo::kernelType();
#ifdef Q_OS_WIN
    platform = QStringLiteral("windows");
#endif
    if (!platform.isEmpty())
        platform[0] = platform[0].toUpper();
    try {
        const QJsonObject args{{QStringLiteral("p_name"), QSysInfo::machineHostName()},
                               {QStringLiteral("p_platform"), platform},
                               {QStringLiteral("p_app_version"), QString::fromUtf8(build::version)}};
        co_await Wire::rpc(this, QStringLiteral("register_device"), args);
    } catch (const std::exception &) {
    }
}

// Only resolves the host name; it does not contact the service. The lookup races a 4-second timer,
// and whichever finishes the promise first decides the answer.
QCoro::Task<bool> BackendClient::isReachable()
{
    const QString host = m_url.host();
    if (host.isEmpty())
        co_return false;
    // Shared because both callbacks may run after this coroutine has returned: the timer still
    // fires at 4 seconds when the lookup answered in 50 ms.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    QTimer *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, timer, [promise, timer] {
        // A promise takes one result here, so each callback checks whether the other has already
        // finished it.
        if (!promise->future().isFinished()) {
            promise->addResult(false);
            promise->finish();
        }
        timer->deleteLater();
    });
    timer->start(4000);
    // Passing the client as context means the callback is not run once the client has been
    // destroyed.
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
