#include "backend/storage_upload.h"

#include "backend/backend.h"
#include "backend/client_session.h"
#include "backend/errors.h"
#include "shell/build_settings.h"

#include <qcoro/qcorosignal.h>

#include <QNetworkReply>
#include <QSslSocket>
#include <QTcpSocket>

namespace mw {

namespace {

constexpr qint64 kBlock = 1 << 20; // read from the file and handed over at once
constexpr qint64 kHighWater = 4 * kBlock; // kept waiting in the socket at most
constexpr qsizetype kMaxAnswer = 8 << 20; // an answer to an upload is a few lines

int networkErrorOf(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError: return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyNotFoundError: return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::NetworkError: return QNetworkReply::UnknownNetworkError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

StreamUpload::StreamUpload(QByteArray method, QUrl url, Headers headers, QFile *file, qint64 size, int idleTimeoutMs,
                           ProgressFn progress, QObject *parent)
    : QObject(parent), m_method(std::move(method)), m_url(std::move(url)), m_headers(std::move(headers)), m_file(file),
      m_size(size), m_progress(std::move(progress))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeoutMs > 0 ? idleTimeoutMs : 120000);
    connect(&m_idle, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("Operation timed out"), QNetworkReply::TimeoutError, true); });
}

StreamUpload::~StreamUpload()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void StreamUpload::start()
{
    const bool tls = m_url.scheme() == QLatin1String("https");
    if (tls) {
        auto *s = new QSslSocket(this);
        m_socket = s;
        connect(s, &QSslSocket::encrypted, this, &StreamUpload::sendHead);
        connect(s, &QSslSocket::encryptedBytesWritten, this, &StreamUpload::pump);
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::connected, this, &StreamUpload::sendHead);
    }
    connect(m_socket, &QAbstractSocket::bytesWritten, this, &StreamUpload::pump);
    connect(m_socket, &QAbstractSocket::readyRead, this, &StreamUpload::readAnswer);
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] {
        readAnswer();
        if (!m_finished)
            fail(QStringLiteral("Connection closed"), QNetworkReply::RemoteHostClosedError, true);
    });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (m_finished || e == QAbstractSocket::RemoteHostClosedError)
            return; // the close itself is judged once the connection is down
        readAnswer(); // a service that answers and closes at once
        if (!m_finished)
            fail(m_socket->errorString(), networkErrorOf(e), e != QAbstractSocket::SslHandshakeFailedError);
    });
    m_idle.start();
    const quint16 port = quint16(m_url.port(tls ? 443 : 80));
    if (tls)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(m_url.host(), port);
    else
        m_socket->connectToHost(m_url.host(), port);
}

void StreamUpload::abort()
{
    fail(QStringLiteral("the transfer was cancelled"), QNetworkReply::OperationCanceledError, false);
}

HttpReply StreamUpload::result() const
{
    if (m_error)
        std::rethrow_exception(m_error);
    return m_reply;
}

void StreamUpload::sendHead()
{
    if (m_finished)
        return;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head =
        m_method + ' ' + target + " HTTP/1.1\r\nHost: " + m_url.authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const auto &[k, v] : m_headers)
        head += k + ": " + v + "\r\n";
    head += "Content-Length: " + QByteArray::number(m_size) + "\r\nConnection: close\r\n\r\n";
    m_socket->write(head);
    pump();
}

void StreamUpload::pump()
{
    if (m_finished || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_idle.start();
    while (m_handed < m_size && m_socket->bytesToWrite() < kHighWater) {
        const QByteArray block = m_file->read(std::min(kBlock, m_size - m_handed));
        if (block.isEmpty()) {
            // A file that shrank or could not be read: never sent short.
            m_error = std::make_exception_ptr(
                PlainError(QStringLiteral("Não consegui ler o arquivo: ") + m_file->errorString()));
            finish();
            return;
        }
        m_socket->write(block);
        m_handed += block.size();
    }
    if (m_progress)
        m_progress(std::max<qint64>(0, m_handed - m_socket->bytesToWrite()), m_size);
}

void StreamUpload::readAnswer()
{
    if (m_finished || !m_socket)
        return;
    m_in += m_socket->readAll();
    if (m_in.size() > kMaxAnswer) {
        fail(QStringLiteral("Answer too large"), QNetworkReply::ProtocolFailure, false);
        return;
    }
    m_idle.start();
    if (answerComplete())
        finish();
}

bool StreamUpload::answerComplete()
{
    if (m_headEnd < 0) {
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QList<QByteArray> lines = m_in.left(end).split('\n');
        const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
        m_reply.status = status.value(1).toInt();
        if (!lines.value(0).startsWith("HTTP/1.") || m_reply.status < 100) {
            fail(QStringLiteral("Malformed answer"), QNetworkReply::ProtocolFailure, false);
            return false;
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0)
                m_reply.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
        }
        m_headEnd = end + 4;
        if (m_reply.status == 100) { // an interim answer: the real one follows
            m_in.remove(0, m_headEnd);
            m_headEnd = -1;
            m_reply = HttpReply();
            return answerComplete();
        }
    }
    const QByteArray rest = m_in.mid(m_headEnd);
    if (m_reply.header("Transfer-Encoding").toLower().contains("chunked")) {
        QByteArray body;
        qsizetype at = 0;
        for (;;) {
            const qsizetype eol = rest.indexOf("\r\n", at);
            if (eol < 0)
                return false;
            bool ok = false;
            const qint64 n = rest.mid(at, eol - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || n < 0) {
                fail(QStringLiteral("Malformed answer"), QNetworkReply::ProtocolFailure, false);
                return false;
            }
            if (n == 0) {
                m_reply.body = body;
                return true;
            }
            if (rest.size() < eol + 2 + n + 2)
                return false;
            body += rest.mid(eol + 2, n);
            at = eol + 2 + n + 2;
        }
    }
    const QByteArray length = m_reply.header("Content-Length");
    if (!length.isEmpty()) {
        const qint64 n = length.toLongLong();
        if (rest.size() < n)
            return false;
        m_reply.body = rest.left(n);
        return true;
    }
    // No length: the body ends with the connection.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        return false;
    m_reply.body = rest;
    return true;
}

void StreamUpload::fail(QString text, int networkError, bool socketLevel)
{
    if (m_finished)
        return;
    m_error = std::make_exception_ptr(TransportError(std::move(text), networkError, socketLevel));
    finish();
}

void StreamUpload::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_idle.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    Q_EMIT finished();
}

// --- the client's side ---

QCoro::Task<HttpReply> BackendClient::requestFromFile(QByteArray method, QString path, HeaderList headers, QFile *file,
                                                      int idleTimeoutMs, ProgressFn progress, QObject *owner)
{
    const bool bound = owner != nullptr;
    const QPointer<QObject> guard(owner);
    co_await ensureFreshToken();
    QString base = m_url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl url(base + path, QUrl::TolerantMode);
    const qint64 size = file->size();
    for (int attempt = 0;; ++attempt) {
        failIfClosed();
        failIfOwnerGone(bound, guard);
        const QString token = m_session ? m_session->accessToken : QString();
        Headers all;
        all.append(header("apikey", m_key.toUtf8()));
        all.append(header("Authorization", "Bearer " + (token.isEmpty() ? m_key : token).toUtf8()));
        all.append(header("X-Client-Info", QByteArrayLiteral("murmelwick/") + build::version));
        all.append(headers);
        // A second attempt sends the body from its start again.
        if (attempt > 0 && !file->seek(0))
            throw PlainError(QStringLiteral("Não consegui ler o arquivo: ") + file->errorString());
        QPointer<StreamUpload> up = new StreamUpload(method, url, all, file, size, idleTimeoutMs, progress, this);
        if (bound)
            connect(guard.data(), &QObject::destroyed, up.data(), &StreamUpload::abort);
        up->start();
        if (!up->isFinished()) {
            const Busy busy(this);
            co_await qCoro(up.data(), &StreamUpload::finished);
        }
        HttpReply reply;
        std::exception_ptr failure;
        try {
            reply = up->result();
        } catch (...) {
            failure = std::current_exception();
        }
        up->deleteLater();
        if (failure)
            std::rethrow_exception(failure);
        // A token the service already counts as expired: refresh and send once more.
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

} // namespace mw
