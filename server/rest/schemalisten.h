#pragma once
// Listens on the "pgrst" channel, as PostgREST does: NOTIFY pgrst (or 'reload schema')
// tells the REST layer to drop its cached catalog. One libpq connection on the event loop.
// Another channel may be named: then every note on it is passed on.

#include <QByteArray>
#include <QObject>
#include <QTimer>

struct pg_conn;
class QSocketNotifier;

namespace mws::rest {

class SchemaListener : public QObject {
    Q_OBJECT
public:
    explicit SchemaListener(QByteArray conninfo, QObject *parent = nullptr,
                            QByteArray channel = QByteArrayLiteral("pgrst"));
    ~SchemaListener() override;
    void start();

signals:
    void reload(); // also sent after a reconnect, since notes may have been missed meanwhile

private:
    void step();
    void fail();
    void drop();
    void watch(bool write);

    QByteArray conninfo_;
    QByteArray channel_;
    pg_conn *conn_ = nullptr;
    QSocketNotifier *rn_ = nullptr, *wn_ = nullptr;
    enum State { Idle, Connecting, Subscribing, Listening } state_ = Idle;
    QTimer retry_;
    int backoffMs_ = 500;
};

} // namespace mws::rest
