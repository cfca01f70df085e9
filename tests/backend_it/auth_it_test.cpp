// Accounts and sign-in against the local stack.

#include "it_support.h"
#include "backend/session_store.h"
#include "backend/transport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace mw;
using namespace gwtest;

namespace {

void eventsOf(BackendClient &c, QList<AuthEvent> *into)
{
    QObject::connect(c.authChanges(), &AuthChanges::changed, c.authChanges(), [into](AuthEvent e) { into->append(e); });
}

template <typename E, typename F> E expectThrow(F &&f)
{
    try {
        f();
    } catch (const E &e) {
        return e;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "wrong failure: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no failure";
    throw std::runtime_error("no failure");
}

} // namespace

TEST(AuthIt, SignUpSignInSignOutAndNames)
{
    GW_NEED_STACK();
    // Surrounding blanks and capitals in the user name reach the service trimmed and lower-cased.
    auto c = newClient();
    QList<AuthEvent> events;
    eventsOf(*c, &events);
    const QString tag = Backend::newId().left(8);
    const QString email = QStringLiteral("Gw") + tag + QStringLiteral("@Example.test ");
    const QString password = QStringLiteral("Senha-forte-") + tag;
    const QString username = QStringLiteral("gw_") + tag;
    EXPECT_TRUE(run(c->usernameAvailable(username)));
    ASSERT_TRUE(run(c->signUp(QStringLiteral("  Ana B "), QStringLiteral(" ") + email, password,
                              QStringLiteral(" ") + username.toUpper() + QStringLiteral(" "))));
    ASSERT_TRUE(c->userId());
    EXPECT_EQ(events.value(0), AuthEvent::signedIn);
    const auto profile = run(c->myProfile());
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->username, username);
    EXPECT_EQ(profile->displayName, QStringLiteral("Ana B"));
    EXPECT_EQ(profile->status, QStringLiteral("Online"));
    EXPECT_FALSE(run(c->usernameAvailable(username)));
    EXPECT_TRUE(run(c->legalAccepted())); // accepted at sign-up, recorded now
    run(c->recordLegal());
    EXPECT_FALSE(run(c->suspensionReason()));
    EXPECT_FALSE(run(c->mfaNeeded()));

    // The same address again is refused with the service's sentence.
    auto again = newClient();
    const auto dup = expectThrow<AuthError>(
        [&] { run(again->signUp(QStringLiteral("X"), email, password, username + QStringLiteral("x"))); });
    EXPECT_EQ(Backend::friendlyError(dup), QString::fromUtf8("Já existe uma conta com esse e-mail."));

    run(c->signOut());
    EXPECT_FALSE(c->userId());
    EXPECT_EQ(events.last(), AuthEvent::signedOut);

    const auto wrong = expectThrow<AuthError>([&] { run(c->signIn(email, QStringLiteral("not-the-password"))); });
    EXPECT_EQ(Backend::friendlyError(wrong), QString::fromUtf8("E-mail ou senha incorretos."));
    run(c->signIn(QStringLiteral("  ") + email, password));
    EXPECT_TRUE(c->userId());
    EXPECT_TRUE(run(c->loginIsRecent()));
    run(c->registerDevice());
    bool sawCurrent = false;
    for (const auto &s : run(c->mySessions()))
        sawCurrent = sawCurrent || s.isCurrent;
    EXPECT_TRUE(sawCurrent);
    EXPECT_TRUE(run(c->isReachable()));
    run(c->signOutLocal());
    EXPECT_FALSE(c->userId());
}

TEST(AuthIt, ReachabilityOfAnUnknownHost)
{
    // The .invalid domain is reserved and never resolves, so this test needs no local stack. The
    // answer has to be false, not an exception.
    BackendClient c(QUrl(QStringLiteral("https://no-such-project.invalid")), QStringLiteral("k"),
                    BackendClient::Persistence::memory);
    EXPECT_FALSE(run(c.isReachable()));
}

TEST(AuthIt, TwoClientsInOneProcessKeepTheirOwnSessions)
{
    GW_NEED_STACK();
    Person a = makePerson();
    Person b = makePerson();
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(run(a->myProfile())->username, a.username);
    EXPECT_EQ(run(b->myProfile())->username, b.username);
    // If the two clients shared any session state, ending the first would break the profile
    // request of the second.
    run(a->signOut());
    EXPECT_EQ(run(b->myProfile())->username, b.username);
}

TEST(AuthIt, TokenRefreshAndRejectedRefreshToken)
{
    GW_NEED_STACK();
    Person a = makePerson();
    QList<AuthEvent> events;
    eventsOf(*a, &events);
    const QString before = a->accessToken();
    pump(1100); // a token minted in the same second may read the same
    run(a->refreshSession());
    EXPECT_NE(a->accessToken(), before);
    EXPECT_EQ(events.value(0), AuthEvent::tokenRefreshed);
    EXPECT_EQ(run(a->myProfile())->username, a.username);

    // Another device ends this one; its next refresh is refused and the
    // session is dropped, with a sign-out event.
    auto other = secondDevice(a);
    // Ends the sessions of the account's other devices from here and keeps its own, as the next
    // check shows.
    run(other->signOutOthers());
    EXPECT_TRUE(other->userId());
    // The refusal does two things that are checked apart: the call throws, and the client forgets
    // its user.
    EXPECT_THROW(run(a->refreshSession()), AuthError);
    EXPECT_FALSE(a->userId());
    EXPECT_EQ(events.last(), AuthEvent::signedOut);
    // A network failure, though, keeps the session.
    BackendClient offline(QUrl(QStringLiteral("http://127.0.0.1:9")), anonKey(), BackendClient::Persistence::memory);
    // The exception type is what tells a service that cannot be reached from one that refuses:
    // here TransportError, for a rejected sign-in AuthError.
    EXPECT_THROW(run(offline.signIn(a.email, a.password)), TransportError);
}

TEST(AuthIt, StoredSessionIsInForceWhenStartCompletes)
{
    GW_NEED_STACK();
    Person a = makePerson();
    {
        // The block destroys the first client before the second exists, so the session can reach
        // the second only through the store.
        BackendClient first(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
        run(first.start());
        run(first.signIn(a.email, a.password));
    }
    BackendClient second(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
    QList<AuthEvent> events;
    // Connected before start(), because the initialSession event is emitted while start() runs.
    eventsOf(second, &events);
    run(second.start());
    ASSERT_EQ(second.userId().value_or(QString()), a.id);
    EXPECT_EQ(events.value(0), AuthEvent::initialSession);
    EXPECT_EQ(run(second.myProfile())->username, a.username);
    run(second.signOut());
    // A third client shows that signing out also emptied the store, not just the memory of the
    // second.
    BackendClient third(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
    run(third.start());
    EXPECT_FALSE(third.userId());
}

TEST(AuthIt, RecoveryAndPasswordChange)
{
    GW_NEED_STACK();
    Person a = makePerson();
    auto c = newClient();
    run(c->sendRecoveryCode(QStringLiteral(" ") + a.email + QStringLiteral(" ")));
    const QString code = mailedCode(a.email);
    ASSERT_FALSE(code.isEmpty()) << "no recovery mail";
    const auto bad = expectThrow<AuthError>([&] {
        // The wrong code must really differ from the mailed one: if that happens to be 000000,
        // 111111 is sent instead. The mailed code is used after this attempt, so a wrong guess
        // must not use it up.
        run(c->confirmRecovery(code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000"),
                               a.email, QStringLiteral("x")));
    });
    EXPECT_EQ(Backend::friendlyError(bad), QString::fromUtf8("Código inválido ou expirado. Peça um novo."));
    const QString recovered = a.password + QStringLiteral("-r");
    // Confirming sets the new password and signs this client in as well; no separate signIn
    // follows.
    run(c->confirmRecovery(code, a.email, recovered));
    EXPECT_EQ(c->userId().value_or(QString()), a.id);

    // A wrong current password leaves everything as it was.
    const QString accessBefore = c->accessToken();
    try {
        run(c->changePassword(QStringLiteral("not-it"), QStringLiteral("Outra-senha-1"), false));
        FAIL() << "changed with a wrong password";
    } catch (const PlainError &e) {
        // message() holds a fixed key that code can compare, and friendlyError() turns it into the
        // sentence for the user.
        EXPECT_EQ(e.message(), QStringLiteral("wrong_current_password"));
        EXPECT_EQ(Backend::friendlyError(e), QString::fromUtf8("A senha atual está incorreta."));
    }
    EXPECT_EQ(c->accessToken(), accessBefore);

    // The same password again is the service's refusal.
    try {
        // The current password is right this time, so the call gets past the check above and the
        // refusal arrives as AuthError instead of PlainError.
        run(c->changePassword(recovered, recovered, false));
        FAIL() << "same password accepted";
    } catch (const AuthError &e) {
        EXPECT_EQ(Backend::friendlyError(e), QString::fromUtf8("A nova senha precisa ser diferente da atual."));
    }

    // Built by hand because a still carries the password from before the recovery, which no longer
    // works.
    auto other = secondDevice(Person{nullptr, a.email, recovered, a.username, a.displayName, a.id});
    const QString changed = recovered + QStringLiteral("-c");
    // The last argument asks for the other devices to be signed out. This client keeps its session
    // and can go on making requests, while the other one fails at its next refresh.
    run(c->changePassword(recovered, changed, true));
    EXPECT_TRUE(c->userId());
    EXPECT_EQ(run(c->myProfile())->username, a.username);
    EXPECT_THROW(run(other->refreshSession()), AuthError); // the other device was signed out
    auto fresh = newClient();
    run(fresh->signIn(a.email, changed));
    EXPECT_TRUE(fresh->userId());
}

TEST(AuthIt, TwoStepEnrolChallengeAndDisable)
{
    GW_NEED_STACK();
    Person a = makePerson();
    EXPECT_FALSE(run(a->mfaFactorId()));
    // An abandoned enrolment is cleaned up by the next one.
    const MfaEnrollment abandoned = run(a->mfaStartEnroll());
    const MfaEnrollment e = run(a->mfaStartEnroll());
    EXPECT_NE(e.factorId, abandoned.factorId);
    EXPECT_FALSE(e.secret.isEmpty());
    EXPECT_TRUE(e.uri.startsWith(QStringLiteral("otpauth://totp/Murmelwick:") + a.email.section(u'@', 0, 0)
                                 + QStringLiteral("%40")));
    const auto wrong = [&] {
        try {
            run(a->mfaConfirmEnroll(e.factorId, QStringLiteral("000000") == totpCode(e.secret)
                                                    ? QStringLiteral("111111")
                                                    : QStringLiteral("000000")));
        } catch (const AuthError &err) {
            return Backend::friendlyError(err);
        }
        return QString();
    }();
    EXPECT_EQ(wrong,
              QString::fromUtf8(
                  "Código incorreto ou vencido. Confira o horário do celular e tente com o código novo do app."));
    run(a->mfaConfirmEnroll(e.factorId, QStringLiteral(" ") + totpCode(e.secret) + QStringLiteral(" ")));
    EXPECT_EQ(run(a->mfaFactorId()).value_or(QString()), e.factorId);
    EXPECT_FALSE(run(a->mfaNeeded()));

    // A new password sign-in owes the code until it is given.
    auto device = secondDevice(a);
    EXPECT_TRUE(run(device->mfaNeeded()));
    run(device->mfaLogin(totpCode(e.secret, 1)));
    EXPECT_FALSE(run(device->mfaNeeded()));

    run(device->mfaDisable());
    EXPECT_FALSE(run(device->mfaFactorId()));
    auto plain = secondDevice(a);
    EXPECT_FALSE(run(plain->mfaNeeded()));
    try {
        run(plain->mfaLogin(QStringLiteral("123456")));
        FAIL() << "code accepted without a factor";
    } catch (const PlainError &err) {
        EXPECT_EQ(Backend::friendlyError(err),
                  QString::fromUtf8("Exception: Nenhum app autenticador está ativado nesta conta."));
    }
}

TEST(AuthIt, DeleteAccount)
{
    GW_NEED_STACK();
    Person a = makePerson();
    EXPECT_FALSE(run(a->exportMyData()).isEmpty());
    // Files go first, while there is still an account and a session to delete them with.
    run(a->deleteAllMyFiles());
    run(a->deleteMyAccount());
    // A new client has no session of its own, so its refused sign-in comes from the service and
    // not from leftover state.
    auto c = newClient();
    EXPECT_THROW(run(c->signIn(a.email, a.password)), AuthError);
}

TEST(AuthIt, SuspendedAccount)
{
    GW_NEED_STACK();
    Person a = makePerson();
    sql(QStringLiteral("insert into public.suspensions (user_id, reason) values ('%1', null)").arg(a.id));
    EXPECT_EQ(run(a->suspensionReason()), std::optional<QString>(QString()));
    try {
        run(a->myContacts());
        FAIL() << "a suspended account listed its contacts";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(Backend::friendlyError(e),
                  QString::fromUtf8("Sua conta está suspensa. Saia e entre de novo para ver os detalhes."));
    }
    sql(QStringLiteral("update public.suspensions set lifted_at = now() where user_id = '%1'").arg(a.id));
    sql(QStringLiteral("insert into public.suspensions (user_id, reason) values ('%1', 'spam')").arg(a.id));
    EXPECT_EQ(run(a->suspensionReason()), std::optional<QString>(QStringLiteral("spam")));
}

TEST(AuthIt, CancelledEnrolmentLeavesNoFactor)
{
    GW_NEED_STACK();
    Person a = makePerson();
    const MfaEnrollment e = run(a->mfaStartEnroll());
    run(a->mfaCancelEnroll(e.factorId));
    run(a->mfaCancelEnroll(e.factorId)); // gone already: still no failure
    // Reads the factor list that the service sends with a new sign-in, independent of what the
    // enrolling client remembers. A missing "factors" key also reads as an empty array.
    const QJsonArray factors = [&] {
        auto c = secondDevice(a);
        return GatewayAccess::user(c.get()).value(QStringLiteral("factors")).toArray();
    }();
    EXPECT_TRUE(factors.isEmpty());
    EXPECT_FALSE(run(a->mfaFactorId()));
}

TEST(AuthIt, StaticGatewayOverTheDefaultClient)
{
    GW_NEED_STACK();
    Person a = makePerson();
    run(Backend::init(apiUrl(), anonKey()));
    run(Backend::init(apiUrl(), anonKey())); // a second call does nothing
    QList<AuthEvent> events;
    eventsOf(Backend::client(), &events);
    if (Backend::userId())
        run(Backend::signOut());
    run(Backend::signIn(a.email, a.password));
    EXPECT_EQ(Backend::userId().value_or(QString()), a.id);
    EXPECT_EQ(Backend::email().value_or(QString()), a.email);
    EXPECT_EQ(run(Backend::myProfile())->username, a.username);
    EXPECT_EQ(events.value(0), AuthEvent::signedIn);
    // There is no result to check; with a session open, the call only has to return without
    // throwing.
    Backend::syncRealtimeAuth();
    run(Backend::signOut());
    EXPECT_FALSE(Backend::userId());
    // Backend is shared by the whole process, so the test takes it down again and later tests find
    // it uninitialized.
    Backend::shutdown();
    EXPECT_FALSE(Backend::initialized());
}

namespace {

// The stored session of this test run (no credential store: the file).
QString storedSessionFile(const BackendClient &c)
{
    // Holds only while sessions are kept in the fallback folder, one file per storage key.
    return KeychainSessionStore::defaultFallbackFolder() + u'/' + c.storageKey();
}

void ageStoredSession(const QString &file, qint64 secondsLeft)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    o.insert(QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + secondsLeft);
    ASSERT_TRUE(
        FileSessionStore(QFileInfo(file).path()).writeNow(QFileInfo(file).fileName(), QJsonDocument(o).toJson()));
}

} // namespace

TEST(AuthIt, ExpiringStoredSessionIsRefreshedAtStartAndKeptOffline)
{
    GW_NEED_STACK();
    Person a = makePerson();
    QString file;
    {
        BackendClient first(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
        run(first.start());
        run(first.signIn(a.email, a.password));
        file = storedSessionFile(first);
    }
    ageStoredSession(file, 30);

    // Unreachable service holding the same stored session (a local stack's entry is named
    // after its port, so the session is copied to the unreachable one's name): the refresh
    // fails on the network and the session stays.
    {
        BackendClient offline(QUrl(QStringLiteral("http://127.0.0.1:9")), anonKey(),
                              BackendClient::Persistence::stored);
        const QString copy = storedSessionFile(offline);
        ASSERT_NE(copy, file);
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(file, copy));
        QList<AuthEvent> events;
        eventsOf(offline, &events);
        run(offline.start());
        EXPECT_EQ(offline.userId().value_or(QString()), a.id);
        EXPECT_FALSE(events.contains(AuthEvent::signedOut));
        offline.dispose();
        EXPECT_TRUE(QFile::exists(copy));
        QFile::remove(copy);
    }
    EXPECT_TRUE(QFile::exists(file));

    // Reachable: refreshed before start completes, and stored again.
    BackendClient online(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
    QList<AuthEvent> events;
    eventsOf(online, &events);
    run(online.start());
    EXPECT_EQ(online.userId().value_or(QString()), a.id);
    EXPECT_TRUE(events.contains(AuthEvent::tokenRefreshed));
    EXPECT_GT(online.expiresAt(), QDateTime::currentSecsSinceEpoch() + 600);
    EXPECT_EQ(run(online.myProfile())->username, a.username);
    run(online.signOut());
    EXPECT_FALSE(QFile::exists(file));
}

TEST(AuthIt, TokenIsRefreshedOnItsOwnBeforeItExpires)
{
    GW_NEED_STACK();
    Person a = makePerson();
    QString file;
    {
        BackendClient first(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
        run(first.start());
        run(first.signIn(a.email, a.password));
        file = storedSessionFile(first);
    }
    // Expires in 110 s: not yet due at start, due at the first check 30 s later.
    ageStoredSession(file, 110);
    BackendClient c(QUrl(apiUrl()), anonKey(), BackendClient::Persistence::stored);
    QList<AuthEvent> events;
    eventsOf(c, &events);
    QStringList tokens;
    // Connected before start(), so that a token announced during the start would be recorded as
    // well.
    QObject::connect(&c, &BackendClient::accessTokenChanged, &c, [&tokens](const QString &t) { tokens.append(t); });
    run(c.start());
    // Read after start(), with the check below that nothing was refreshed yet, so any later change
    // comes from the client's own timer.
    const QString before = c.accessToken();
    EXPECT_FALSE(events.contains(AuthEvent::tokenRefreshed));
    // The check is expected after about 30 s, which leaves some 15 s for the request. The loop
    // ends as soon as the event arrives, and pumps instead of sleeping because Qt timers and
    // replies need the event loop.
    QDeadlineTimer deadline(45000);
    while (!events.contains(AuthEvent::tokenRefreshed) && !deadline.hasExpired())
        pump(200);
    EXPECT_TRUE(events.contains(AuthEvent::tokenRefreshed));
    EXPECT_NE(c.accessToken(), before);
    // The first announced token is already the new one, so start() must not have announced the old
    // one.
    EXPECT_EQ(tokens.value(0), c.accessToken()); // handed on to whoever listens (the realtime client)
    EXPECT_EQ(run(c.myProfile())->username, a.username);
    run(c.signOut());
}
