#include "rest/schemalisten.h"

#include <QSocketNotifier>

#include <libpq-fe.h>

namespace mws::rest {

SchemaListener::SchemaListener(QByteArray conninfo, QObject *parent, QByteArray channel)
    : QObject(parent), conninfo_(std::move(conninfo)), channel_(std::move(channel))
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &SchemaListener::start);
}

SchemaListener::~SchemaListener() { drop(); }

void SchemaListener::start()
{
    drop();
    conn_ = PQconnectStart(conninfo_.constData());
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
        fail();
        return;
    }
    const int fd = PQsocket(conn_);
    rn_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    wn_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(rn_, &QSocketNotifier::activated, this, &SchemaListener::step);
    connect(wn_, &QSocketNotifier::activated, this, &SchemaListener::step);
    // libpq wants the first poll once the socket is writable, so watching begins with write on.
    state_ = Connecting;
    watch(true);
}

void SchemaListener::watch(bool write)
{
    if (rn_)
        rn_->setEnabled(true);
    if (wn_)
        wn_->setEnabled(write);
}

void SchemaListener::drop()
{
    delete rn_;
    delete wn_;
    rn_ = wn_ = nullptr;
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
    state_ = Idle;
}

void SchemaListener::fail()
{
    drop();
    retry_.start(backoffMs_);
    // Waits run 500, 1000, 2000 up to 16000 ms, then stay at 30000 until a LISTEN succeeds.
    backoffMs_ = qMin(backoffMs_ * 2, 30000);
}

void SchemaListener::step()
{
    if (!conn_)
        return;
    if (state_ == Connecting) {
        switch (PQconnectPoll(conn_)) {
        case PGRES_POLLING_FAILED: fail(); return;
        case PGRES_POLLING_READING: watch(false); return;
        case PGRES_POLLING_WRITING: watch(true); return;
        case PGRES_POLLING_OK: break;
        default: return;
        }
        PQsetnonblocking(conn_, 1);
        // The channel is one of our own names, never input.
        if (!PQsendQuery(conn_, QByteArray("LISTEN " + channel_).constData())) {
            fail();
            return;
        }
        state_ = Subscribing;
        watch(PQflush(conn_) == 1);
        return;
    }
    if (!PQconsumeInput(conn_)) {
        fail();
        return;
    }
    while (!PQisBusy(conn_)) {
        PGresult *r = PQgetResult(conn_);
        if (!r)
            break;
        const auto st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_FATAL_ERROR) {
            fail();
            return;
        }
        if (state_ == Subscribing && st == PGRES_COMMAND_OK) {
            state_ = Listening;
            backoffMs_ = 500;
            emit reload();
            if (!conn_)
                return;
        }
    }
    bool wanted = false;
    while (PGnotify *n = PQnotifies(conn_)) {
        const QByteArray payload(n->extra);
        PQfreemem(n);
        if (channel_ != "pgrst" || payload.isEmpty() || payload == "reload schema")
            wanted = true;
    }
    if (wanted)
        emit reload();
    if (!conn_)
        return;
    if (PQstatus(conn_) == CONNECTION_BAD) {
        fail();
        return;
    }
    watch(PQflush(conn_) == 1);
}

} // namespace mws::rest
