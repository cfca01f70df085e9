#pragma once

// Failures of the gateway. Every operation reports failure by throwing one of
// these; Backend::friendlyError turns any of them into one sentence for the
// user. The kinds matter: the translation reads an auth/database/storage
// error's message, anything else by the way it describes itself, and a
// socket-level transport error never by its text.

#include <QByteArray>
#include <QString>

#include <exception>

namespace mw {

class BackendError : public std::exception {
public:
    explicit BackendError(QString message, int status = 0);
    ~BackendError() override;

    const char *what() const noexcept override;
    const QString &message() const { return m_message; }
    // HTTP status of the reply that carried the failure; 0 when there was none.
    int status() const { return m_status; }
    // The text by which the error describes itself (what friendlyError reads
    // for errors that are not auth, database or storage errors).
    virtual QString describe() const;

private:
    QString m_message;
    QByteArray m_what;
    int m_status;
};

// The authentication service refused or failed. `code` is the service's
// error code ("invalid_credentials", "otp_expired", ...), empty when absent.
class AuthError : public BackendError {
public:
    AuthError(QString message, int status, QString code = {});
    const QString &code() const { return m_code; }
    // 5xx answers: the service may work on a retry; never drops a session.
    bool retryable() const;

private:
    QString m_code;
};

// REST table reads/writes and RPC calls: the REST layer's error body.
class DatabaseError : public BackendError {
public:
    DatabaseError(QString message, int status, QString code = {}, QString details = {}, QString hint = {});
    const QString &code() const { return m_code; }
    const QString &details() const { return m_details; }
    const QString &hint() const { return m_hint; }

private:
    QString m_code;
    QString m_details;
    QString m_hint;
};

// File storage refused or failed. `error` is the storage service's error name.
class StorageError : public BackendError {
public:
    StorageError(QString message, int status, QString error = {});
    const QString &error() const { return m_error; }

private:
    QString m_error;
};

// The request never got an HTTP answer: connection refused or reset, host
// unknown or unreachable, time-out, TLS failure.
class TransportError : public BackendError {
public:
    // `networkError` is the QNetworkReply::NetworkError value.
    TransportError(QString message, int networkError, bool socketLevel);
    int networkError() const { return m_networkError; }
    // Connection refused or reset, host not found or unreachable, time-out:
    // always shown as "no connection", whatever the text says.
    bool socketLevel() const { return m_socketLevel; }
    QString describe() const override;

private:
    int m_networkError;
    bool m_socketLevel;
};

// A server function answered with a status other than 2xx.
class FunctionError : public BackendError {
public:
    FunctionError(int status, QByteArray body);
    const QByteArray &body() const { return m_body; }
    QString describe() const override;

private:
    QByteArray m_body;
};

// A reply did not have the shape the program expects (a required key missing,
// a value of the wrong JSON type, a time that does not parse).
class DecodeError : public BackendError {
public:
    explicit DecodeError(QString message);
    QString describe() const override;
};

// The program's own failures. The message is a backend-style code
// ("wrong_current_password", "download_failed") or a finished Portuguese
// sentence. Describes itself as "Exception: " + message.
class PlainError : public BackendError {
public:
    explicit PlainError(QString message);
    QString describe() const override;
};

} // namespace mw
