#include "mail/mail.h"

#include "core/context.h"
#include "core/crypto.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QSslSocket>

#include <qcoroabstractsocket.h>
#include <qcoroiodevice.h>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMail, "mws.mail")

namespace mws {

// Printable ASCII passes unchanged; anything else turns the whole value into one Base64 encoded
// word. For ü the UTF-8 bytes C3 BC give =?UTF-8?B?w7w=?=.
static QByteArray encodeHeader(const QString &v)
{
    bool ascii = true;
    for (QChar ch : v)
        if (ch.unicode() > 126 || ch.unicode() < 32)
            ascii = false;
    if (ascii)
        return v.toUtf8();
    return "=?UTF-8?B?" + v.toUtf8().toBase64() + "?=";
}

// Header values come from our own templates and a checked e-mail address; strip line breaks anyway.
static QString oneLine(QString s)
{
    // A line break left in a value would end that header and begin another. CR LF becomes two
    // spaces.
    s.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
}

static QByteArray composeMessage(const QString &from, const Mail &m)
{
    QByteArray out;
    const QString date =
        QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss +0000"));
    out += "From: " + oneLine(from).toUtf8() + "\r\n";
    out += "To: " + oneLine(m.to).toUtf8() + "\r\n";
    out += "Subject: " + encodeHeader(oneLine(m.subject)) + "\r\n";
    out += "Date: " + date.toUtf8() + "\r\n";
    out += "Message-ID: <" + crypto::randomBase62(24) + "@murmelwick.local>\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    QByteArray body = m.text.toUtf8();
    body.replace("\r\n", "\n").replace("\n", "\r\n");
    // Dot-stuffing for SMTP DATA; harmless in a file.
    if (body.startsWith('.'))
        body.prepend('.');
    body.replace("\r\n.", "\r\n..");
    out += body;
    if (!out.endsWith("\r\n"))
        out += "\r\n";
    return out;
}

static void writeOutbox(const QString &dir, const QByteArray &message)
{
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the outbox folder");
    // UTC time comes first, so names sort by age; with O_EXCL below, a name already taken fails
    // instead of overwriting a mail.
    const QString name = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz"))
                         + QLatin1Char('-') + QString::fromLatin1(crypto::randomBase62(8)) + QStringLiteral(".eml");
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + name);
    // Mails carry one-time codes: owner-only.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write to the outbox folder");
    const bool ok = ::write(fd, message.constData(), size_t(message.size())) == message.size();
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write to the outbox folder");
}

namespace {

struct SmtpSession {
    QSslSocket sock;
    int timeoutMs = 15000;

    QCoro::Task<QByteArray> reply()
    {
        // Multi-line replies: "250-..." continues, "250 ..." ends.
        QByteArray all;
        for (;;) {
            while (!sock.canReadLine()) {
                const bool ok = co_await qCoro(static_cast<QIODevice &>(sock)).waitForReadyRead(timeoutMs);
                if (!ok)
                    throw std::runtime_error("mail server did not answer");
            }
            const QByteArray line = sock.readLine();
            all += line;
            // The size test comes first so that a line under four bytes ends the reply without
            // line[3] being read.
            if (line.size() < 4 || line[3] != '-')
                break;
        }
        co_return all;
    }

    // expect is the first digit of the reply code: 2 for done, 3 after DATA, where the server asks
    // for the text.
    QCoro::Task<QByteArray> command(QByteArray cmd, char expect)
    {
        sock.write(cmd + "\r\n");
        QByteArray r = co_await reply();
        if (r.isEmpty() || r[0] != expect)
            throw std::runtime_error("mail server refused a command");
        co_return r;
    }
};

} // namespace

static QCoro::Task<void> sendSmtp(const Config &cfg, QString from, Mail m, QByteArray message)
{
    const QString host = cfg.value(QStringLiteral("mail/smtp_host")).toString();
    const QString tls = cfg.value(QStringLiteral("mail/smtp_tls"), QStringLiteral("starttls")).toString().toLower();
    const quint16 port =
        quint16(cfg.value(QStringLiteral("mail/smtp_port"), tls == QLatin1String("tls") ? 465 : 587).toUInt());
    const QByteArray user = cfg.value(QStringLiteral("mail/smtp_user")).toString().toUtf8();
    const QByteArray pass = cfg.value(QStringLiteral("mail/smtp_pass")).toString().toUtf8();

    SmtpSession s;
    if (tls == QLatin1String("tls")) {
        s.sock.connectToHostEncrypted(host, port);
        if (!co_await qCoro(static_cast<QSslSocket &>(s.sock)).waitForConnected(s.timeoutMs))
            throw std::runtime_error("cannot reach the mail server");
    } else {
        s.sock.connectToHost(host, port);
        if (!co_await qCoro(static_cast<QAbstractSocket &>(s.sock)).waitForConnected(s.timeoutMs))
            throw std::runtime_error("cannot reach the mail server");
    }
    QByteArray r = co_await s.reply();
    if (r.isEmpty() || r[0] != '2')
        throw std::runtime_error("mail server refused the connection");
    r = co_await s.command("EHLO murmelwick.local", '2');
    if (tls == QLatin1String("starttls")) {
        co_await s.command("STARTTLS", '2');
        s.sock.startClientEncryption();
        // The handshake finishes before the next reply can be read.
        co_await s.command("EHLO murmelwick.local", '2');
    }
    if (!user.isEmpty()) {
        const QByteArray plain = QByteArray("\0", 1) + user + QByteArray("\0", 1) + pass;
        co_await s.command("AUTH PLAIN " + plain.toBase64(), '2');
    }
    auto addr = [](const QString &v) {
        const qsizetype lt = v.indexOf(QLatin1Char('<')), gt = v.indexOf(QLatin1Char('>'));
        return (lt >= 0 && gt > lt ? v.mid(lt + 1, gt - lt - 1) : v).trimmed().toUtf8();
    };
    co_await s.command("MAIL FROM:<" + addr(from) + ">", '2');
    co_await s.command("RCPT TO:<" + addr(m.to) + ">", '2');
    co_await s.command("DATA", '3');
    s.sock.write(message);
    co_await s.command(".", '2');
    try {
        co_await s.command("QUIT", '2');
    } catch (...) {
    }
    s.sock.disconnectFromHost();
}

QCoro::Task<void> sendMail(ServerContext &c, Mail mail)
{
    const QString from =
        c.config.value(QStringLiteral("mail/from"), QStringLiteral("Murmelwick <no-reply@murmelwick.local>"))
            .toString();
    const QByteArray message = composeMessage(from, mail);
    if (c.config.value(QStringLiteral("mail/smtp_host")).toString().isEmpty()) {
        writeOutbox(c.config.dataDir() + QStringLiteral("/outbox"), message);
        co_return;
    }
    try {
        co_await sendSmtp(c.config, from, mail, message);
    } catch (const std::exception &e) {
        // The message text holds a code: log only that it failed.
        qCWarning(lcMail) << "sending mail failed:" << e.what();
        throw;
    }
}

} // namespace mws
