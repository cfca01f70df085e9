#pragma once
// Row-change capture: row triggers (kept in the realtime schema, attached to every table
// of the supabase_realtime publication) NOTIFY a small JSON note per row; one dedicated
// libpq connection LISTENs for them on the event loop.
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

struct pg_conn;
class QSocketNotifier;

namespace mws::rt {

extern const char *const kChangeChannel; // NOTIFY channel of the capture triggers
QByteArray captureSetupSql(); // idempotent: functions, event trigger, attaching

class ChangeListener : public QObject {
    Q_OBJECT
public:
    explicit ChangeListener(QByteArray conninfo, QObject *parent = nullptr);
    ~ChangeListener() override;
    void start();
    bool connected() const { return state_ == Listening; }

signals:
    void notification(const QByteArray &payload);
    void listening(); // (re)connected and listening: earlier notes may have been lost
    void lost();

private:
    enum State { Idle, Connecting, Subscribing, Listening };
    void poll();
    void onReadable();
    void onWritable();
    void fail();
    void drop();
    void watch(bool write);

    QByteArray conninfo_;
    pg_conn *conn_ = nullptr;
    QSocketNotifier *rn_ = nullptr, *wn_ = nullptr;
    int fd_ = -1;
    State state_ = Idle;
    QTimer retry_;
    int backoffMs_ = 200;
};

} // namespace mws::rt
