#pragma once
#include <QObject>

namespace mws {
// Wakes a coroutine waiting on a PostgreSQL connection's socket.
class PgWaker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void wake();
};
}
