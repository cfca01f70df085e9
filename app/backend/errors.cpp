#include "backend/errors.h"

namespace mw {

// m_what is built from m_message, which works because m_message is declared first. It owns the
// bytes that what() points to.
BackendError::BackendError(QString message, int status)
    : m_message(std::move(message)), m_what(m_message.toUtf8()), m_status(status)
{
}

BackendError::~BackendError() = default;

const char *BackendError::what() const noexcept { return m_what.constData(); }

QString BackendError::describe() const { return m_message; }

AuthError::AuthError(QString message, int status, QString code)
    : BackendError(std::move(message), status), m_code(std::move(code))
{
}

bool AuthError::retryable() const
{
    const int s = status();
    // 501 counts as retryable; 505 and 519 do not.
    return (s >= 500 && s <= 504) || (s >= 520 && s <= 530);
}

DatabaseError::DatabaseError(QString message, int status, QString code, QString details, QString hint)
    : BackendError(std::move(message), status), m_code(std::move(code)), m_details(std::move(details)),
      m_hint(std::move(hint))
{
}

StorageError::StorageError(QString message, int status, QString error)
    : BackendError(std::move(message), status), m_error(std::move(error))
{
}

TransportError::TransportError(QString message, int networkError, bool socketLevel)
    : BackendError(std::move(message), 0), m_networkError(networkError), m_socketLevel(socketLevel)
{
}

QString TransportError::describe() const
{
    return (m_socketLevel ? QStringLiteral("SocketException: ") : QStringLiteral("ClientException: ")) + message();
}

FunctionError::FunctionError(int status, QByteArray body)
    : BackendError(QStringLiteral("Edge Function returned a non-2xx status code"), status), m_body(std::move(body))
{
}

QString FunctionError::describe() const
{
    return QStringLiteral("FunctionException(status: %1, details: %2)").arg(status()).arg(QString::fromUtf8(m_body));
}

DecodeError::DecodeError(QString message) : BackendError(std::move(message), 0) {}

QString DecodeError::describe() const { return QStringLiteral("TypeError: ") + message(); }

PlainError::PlainError(QString message) : BackendError(std::move(message), 0) {}

QString PlainError::describe() const { return QStringLiteral("Exception: ") + message(); }

} // namespace mw
