// Sign-out and refresh of one user at the same moment (two windows, a tray sign-out during a
// token refresh): each is answered as itself, never with a server error. Runs against the
// real stack; skipped without MW_API_URL.
#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Plays two clients of one user against the live auth API: in every round some sessions refresh
// their tokens while one of them signs out. start() only queues a POST and returns its reply, so a
// whole burst is under way before finish() waits and turns the replies into status and body. A
// request that got no HTTP answer has status 0, which the range checks catch. The replies belong
// to the fixture's network manager until finish() has read them.
class AuthRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        url = qEnvironmentVariable("MW_API_URL");
        anon = qgetenv("MW_ANON_KEY");
        // Skipping inside SetUp also keeps the test body from running, so no request goes to an
        // empty address.
        if (url.isEmpty())
            GTEST_SKIP() << "MW_API_URL is not set";
        // finish() reads the status and body after the reply has finished and then schedules the
        // deletion itself, so the manager must not do it earlier.
        nam.setAutoDeleteReplies(false);
    }

    QNetworkReply *start(const QString &path, const QJsonObject &body, const QByteArray &bearer = {})
    {
        QNetworkRequest r(QUrl(url + path));
        r.setRawHeader("apikey", anon);
        // Without a user token the anon key stands in as the bearer; the apikey header carries the
        // anon key in both cases.
        r.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? anon : bearer));
        r.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        return nam.post(r, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    struct Answer {
        int status = 0;
        QByteArray body;
    };

    // Waits for every reply (all were sent before the first wait) and takes them.
    QList<Answer> finish(const QList<QNetworkReply *> &replies)
    {
        QList<Answer> out;
        for (QNetworkReply *r : replies) {
            // A reply can finish while the loop waits for an earlier one. Its finished signal has
            // then already fired, and waiting for it would last the full 15 seconds.
            if (!r->isFinished()) {
                QEventLoop loop;
                QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
                QTimer::singleShot(15000, &loop, &QEventLoop::quit);
                loop.exec();
            }
            out.append({r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), r->readAll()});
            r->deleteLater();
        }
        return out;
    }

    QString url;
    QByteArray anon;
    QNetworkAccessManager nam;
};

} // namespace

TEST_F(AuthRace, SignOutDuringRefreshNeverFailsOnTheServer)
{
    const QString email = QStringLiteral("race%1@example.com").arg(QDateTime::currentMSecsSinceEpoch(), 0, 36);
    const QString password = QStringLiteral("Senha-forte-123");
    const QList<Answer> up = finish({start(
        QStringLiteral("/auth/v1/signup"),
        QJsonObject{{"email", email},
                    {"password", password},
                    {"data", QJsonObject{{"username", email.section('@', 0, 0)}, {"display_name", "Corrida"}}}})});
    ASSERT_EQ(up[0].status, 200) << up[0].body.constData();

    const QStringList scopes = {QStringLiteral("global"), QStringLiteral("local"), QStringLiteral("others")};
    int signedOut = 0, refreshed = 0;
    for (int round = 0; round < 30; ++round) {
        // A few devices of the same user, each with its own session.
        QList<QNetworkReply *> signIns;
        for (int i = 0; i < 3; ++i)
            signIns << start(QStringLiteral("/auth/v1/token?grant_type=password"),
                             QJsonObject{{"email", email}, {"password", password}});
        QList<QPair<QByteArray, QByteArray>> sessions; // access, refresh
        for (const Answer &a : finish(signIns)) {
            ASSERT_EQ(a.status, 200) << a.body.constData();
            const QJsonObject o = QJsonDocument::fromJson(a.body).object();
            sessions.append(
                {o.value("access_token").toString().toUtf8(), o.value("refresh_token").toString().toUtf8()});
        }
        // Every device refreshes while one of them signs out.
        QList<QNetworkReply *> burst;
        for (const auto &s : std::as_const(sessions))
            burst << start(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                           QJsonObject{{"refresh_token", QString::fromUtf8(s.second)}});
        const QString scope = scopes[round % scopes.size()];
        burst << start(QStringLiteral("/auth/v1/logout?scope=") + scope, {}, sessions[round % sessions.size()].first);
        const QList<Answer> got = finish(burst);
        for (int i = 0; i < got.size(); ++i) {
            const bool logout = i == got.size() - 1;
            SCOPED_TRACE(QStringLiteral("round %1, %2")
                             .arg(round)
                             .arg(logout ? "sign-out " + scope : QStringLiteral("refresh"))
                             .toStdString());
            EXPECT_GE(got[i].status, 200) << "no answer";
            EXPECT_LT(got[i].status, 500) << got[i].body.constData();
            if (logout)
                signedOut += got[i].status == 204;
            else
                refreshed += got[i].status == 200;
        }
    }
    EXPECT_GT(signedOut, 0);
    EXPECT_GT(refreshed, 0);
}
