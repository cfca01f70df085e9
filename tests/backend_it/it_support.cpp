#include "it_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <libpq-fe.h>

#include <gtest/gtest.h>

namespace gwtest {

bool haveStack() { return !apiUrl().isEmpty() && !anonKey().isEmpty(); }
QString apiUrl() { return qEnvironmentVariable("MW_API_URL"); }
QString anonKey() { return qEnvironmentVariable("MW_ANON_KEY"); }

std::unique_ptr<mw::BackendClient> newClient()
{
    return std::make_unique<mw::BackendClient>(QUrl(apiUrl()), anonKey(), mw::BackendClient::Persistence::memory);
}

Person makePerson(const QString &prefix)
{
    Person p;
    p.client = newClient();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    p.username = prefix + tag;
    p.displayName = QStringLiteral("Pessoa ") + tag;
    p.email = p.username + QStringLiteral("@example.test");
    p.password = QStringLiteral("Senha-forte-") + tag;
    const bool signedIn = run(p.client->signUp(p.displayName, p.email, p.password, p.username));
    EXPECT_TRUE(signedIn) << "the stack should confirm sign-ups at once";
    p.id = p.client->userId().value_or(QString());
    return p;
}

std::unique_ptr<mw::BackendClient> secondDevice(const Person &p)
{
    auto c = newClient();
    run(c->signIn(p.email, p.password));
    return c;
}

QString makeContacts(Person &a, Person &b)
{
    EXPECT_EQ(run(a->sendRequest(b.username)), QStringLiteral("sent"));
    // sendRequest answers with a status word, not the row id, so the id is looked up in b's list.
    for (const auto &c : run(b->myContacts())) {
        if (c.userId == a.id && c.isPendingReceived()) {
            run(b->acceptRequest(c.contactId));
            return c.contactId;
        }
    }
    ADD_FAILURE() << "no pending request arrived";
    return {};
}

QString mailedCode(const QString &email)
{
    const QString outbox = qEnvironmentVariable("MW_OUTBOX");
    static const QRegularExpression code(QStringLiteral("\\b(\\d{6})\\b"));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        const QStringList files =
            QDir(outbox).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name | QDir::Reversed);
        for (const QString &f : files) {
            QFile file(outbox + u'/' + f);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString text = QString::fromUtf8(file.readAll());
            if (!text.contains(QStringLiteral("To: ") + email) && !text.contains(QStringLiteral("<") + email + u'>'))
                continue;
            const QString bodyText = text.section(QStringLiteral("\r\n\r\n"), 1);
            const auto m = code.match(bodyText);
            if (m.hasMatch())
                return m.captured(1);
        }
        pump(100);
    }
    return {};
}

QString sql(const QString &statement)
{
    const QByteArray conninfo = qgetenv("MW_PG_CONNINFO");
    PGconn *conn = PQconnectdb(conninfo.constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        ADD_FAILURE() << "no database: " << PQerrorMessage(conn);
        // A connection that failed still has to be released with PQfinish.
        PQfinish(conn);
        return {};
    }
    PGresult *res = PQexec(conn, statement.toUtf8().constData());
    // Stays empty for a plain command, for no rows and for a NULL value.
    QString out;
    const auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        ADD_FAILURE() << "sql failed: " << PQresultErrorMessage(res) << " in " << statement.toStdString();
    else if (st == PGRES_TUPLES_OK && PQntuples(res) > 0)
        out = QString::fromUtf8(PQgetvalue(res, 0, 0));
    PQclear(res);
    PQfinish(conn);
    return out;
}

QString totpCode(const QString &base32Secret, int stepOffset)
{
    static const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QByteArray key;
    quint32 buffer = 0;
    int bits = 0;
    for (QChar ch : base32Secret.toUpper()) {
        const int v = alphabet.indexOf(char(ch.unicode()));
        if (v < 0)
            continue;
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            key.append(char((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    const quint64 counter = quint64(QDateTime::currentSecsSinceEpoch() / 30 + stepOffset);
    QByteArray msg(8, 0);
    for (int i = 0; i < 8; ++i)
        msg[7 - i] = char((counter >> (8 * i)) & 0xff);
    const QByteArray mac = QMessageAuthenticationCode::hash(msg, key, QCryptographicHash::Sha1);
    const int offset = mac.at(mac.size() - 1) & 0x0f;
    const quint32 value = ((quint32(uchar(mac[offset])) & 0x7f) << 24) | (quint32(uchar(mac[offset + 1])) << 16)
                          | (quint32(uchar(mac[offset + 2])) << 8) | quint32(uchar(mac[offset + 3]));
    return QStringLiteral("%1").arg(value % 1000000, 6, 10, QLatin1Char('0'));
}

void pump(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        // processEvents returns at once when nothing is pending; the short sleep below keeps the
        // loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

} // namespace gwtest
