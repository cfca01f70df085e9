#pragma once

// One HTTP/1.1 request whose body is a local file, written to the connection in large
// blocks as fast as it takes them. The toolkit's HTTP client hands an upload to its socket
// 32 KiB per turn of its own thread, which holds a 15 MB file to a third of what the line
// carries; this writes megabytes per turn, on the event loop, reading the file a block at
// a time (never whole). Plain TCP for "http", TLS with the system's certificate checks for
// "https". The answer is read whole (Content-Length, chunked, or up to the close).

#include "backend/transport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <exception>
#include <memory>

class QAbstractSocket;

namespace mw {

class StreamUpload : public QObject {
    Q_OBJECT
public:
    // `file` is open for reading and positioned at the body's start; it must outlive this.
    StreamUpload(QByteArray method, QUrl url, Headers headers, QFile *file, qint64 size, int idleTimeoutMs,
                 ProgressFn progress, QObject *parent = nullptr);
    ~StreamUpload() override;

    void start();
    // Ends it at once as cancelled (the owner of the transfer went, or the client closes).
    void abort();

    bool isFinished() const { return m_finished; }
    // The answer; throws the transport failure when there is none.
    HttpReply result() const;

Q_SIGNALS:
    void finished();

private:
    void sendHead();
    void pump();
    void readAnswer();
    bool answerComplete();
    void fail(QString text, int networkError, bool socketLevel);
    void finish();

    QByteArray m_method;
    QUrl m_url;
    Headers m_headers;
    QFile *m_file;
    qint64 m_size;
    qint64 m_handed = 0; // body bytes given to the socket
    ProgressFn m_progress;
    QAbstractSocket *m_socket = nullptr;
    QTimer m_idle;
    QByteArray m_in;
    qsizetype m_headEnd = -1;
    HttpReply m_reply;
    std::exception_ptr m_error;
    bool m_finished = false;
};

} // namespace mw
