// Row changes: binding checks, the watched tables, and delivery of captured rows to subscribers.
#include "realtime/service.h"

#include "realtime/changes.h"
#include "realtime/service_util.h"

#include <QDebug>
#include <QTimer>

namespace mws::rt {

QCoro::Task<std::shared_ptr<const TableInfo>> Service::loadTable(QByteArray where, QList<PgParam> params)
{
    const QByteArray sql =
        "select c.oid, n.nspname, c.relname, c.relrowsecurity, "
        "coalesce((select json_agg(json_build_object('name', a.attname, 'type', t.typname) order by a.attnum) "
        "  from pg_attribute a join pg_type t on t.oid = a.atttypid "
        "  where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped), '[]'), "
        "coalesce((select json_agg(a.attname) from pg_index i join pg_attribute a "
        "  on a.attrelid = i.indrelid and a.attnum = any(i.indkey) where i.indrelid = c.oid and i.indisprimary), '[]') "
        "from pg_class c join pg_namespace n on n.oid = c.relnamespace where c.relkind in ('r', 'p', 'v', 'm', 'f') "
        "and "
        + where;
    co_await dbGate.enter();
    DbGate::Slot slot(&dbGate);
    const PgResult r = co_await ctx.db->query(sql, params);
    if (r.rows.isEmpty())
        co_return std::shared_ptr<const TableInfo>();
    auto info = std::make_shared<TableInfo>();
    const auto &row = r.rows[0];
    info->oid = row[0].value_or("0").toUInt();
    info->schema = QString::fromUtf8(row[1].value_or(QByteArray()));
    info->name = QString::fromUtf8(row[2].value_or(QByteArray()));
    info->rls = row[3].value_or("f") == "t";
    info->columns = QJsonDocument::fromJson(row[4].value_or("[]")).array();
    for (const QJsonValue &v : info->columns)
        info->types.insert(v[QLatin1String("name")].toString(), v[QLatin1String("type")].toString());
    for (const QJsonValue &v : QJsonDocument::fromJson(row[5].value_or("[]")).array())
        info->keyColumns << v.toString();
    tables_.insert(info->oid, info);
    tableNames_.insert(info->schema + '.' + info->name, info->oid);
    co_return info;
}

// Answers from the cache without a query when it can. The shared pointer keeps the returned data
// usable even if the caches are emptied while the caller still works with it.
QCoro::Task<std::shared_ptr<const TableInfo>> Service::tableByOid(quint32 oid)
{
    if (auto it = tables_.constFind(oid); it != tables_.constEnd())
        co_return *it;
    co_return co_await loadTable("c.oid = $1", params(QByteArray::number(oid)));
}

QCoro::Task<std::shared_ptr<const TableInfo>> Service::tableByName(QString schema, QString table)
{
    // A cached name counts only if its oid is still in tables_; otherwise the table is loaded
    // again by name.
    if (auto it = tableNames_.constFind(schema + '.' + table); it != tableNames_.constEnd())
        if (auto t = tables_.constFind(*it); t != tables_.constEnd())
            co_return *t;
    co_return co_await loadTable("n.nspname = $1 and c.relname = $2", params(schema.toUtf8(), table.toUtf8()));
}

QCoro::Task<Service::Prepared> Service::prepareChanges(std::shared_ptr<Channel> c)
{
    Prepared out;
    static const QStringList events = {"*", "INSERT", "UPDATE", "DELETE"};
    QJsonArray watch;
    for (Binding &b : c->bindings) {
        const QString filterText = b.echo.value(QLatin1String("filter")).toString();
        const QString described =
            QStringLiteral("[event: %1, schema: %2, table: %3, filters: [%4]]")
                .arg(b.event, b.schema, b.table.isEmpty() ? QStringLiteral("*") : b.table, filterText);
        if (!events.contains(b.event.toUpper()) || b.schema.isEmpty()) {
            out.error = QStringLiteral("Unable to subscribe to changes with given parameters. Please check Realtime is "
                                       "enabled for the given connect parameters: ")
                        + described;
            co_return out;
        }
        b.event = b.event.toUpper();
        QString why;
        const auto f = parseFilter(filterText, &why);
        if (!f) {
            out.error = QStringLiteral("Error parsing `filter` params: ") + why;
            co_return out;
        }
        b.filter = *f;
        b.relid = 0;
        if (!b.table.isEmpty() && b.table != QLatin1String("*")) {
            std::shared_ptr<const TableInfo> t;
            try {
                t = co_await tableByName(b.schema, b.table);
            } catch (const std::exception &) {
                out.error = QStringLiteral("Realtime was unable to connect to the project database");
                out.transient = true;
                co_return out;
            }
            if (!t) {
                out.error =
                    QStringLiteral("Unable to subscribe to changes with given parameters. Please check Realtime is "
                                   "enabled for the given connect parameters: ")
                    + described;
                co_return out;
            }
            for (const FilterTerm &term : b.filter.terms)
                if (!t->types.contains(term.column)) {
                    out.error = QStringLiteral("Error parsing `filter` params: unknown column \"%1\"").arg(term.column);
                    co_return out;
                }
            b.relid = t->oid;
        } else {
            b.table.clear();
        }
        const QJsonObject w{{"r", qint64(b.relid)}, {"s", b.relid ? QString() : b.schema}};
        if (!watch.contains(w)) // one row per table: the upsert may touch a row only once
            watch.append(w);
    }
    try {
        co_await dbGate.enter();
        DbGate::Slot slot(&dbGate);
        co_await ctx.db->query("insert into realtime.mw_watch (instance, relid, schema_name, seen) "
                               "select $1::uuid, (x->>'r')::oid, x->>'s', now() from jsonb_array_elements($2::jsonb) x "
                               "on conflict (instance, relid, schema_name) do update set seen = now()",
                               params(instance_, compact(watch)));
    } catch (const std::exception &e) {
        qWarning() << "realtime: cannot watch the tables of a subscription:" << e.what();
        out.error = QStringLiteral("Realtime was unable to connect to the project database");
        out.transient = true;
    }
    co_return out;
}

// Completes what prepareChanges began: on success the channel is entered under each binding's
// schema, and on any error it is entered nowhere. The set keeps a channel once per schema, so two
// bindings on public still give one entry.
void Service::activateChanges(const std::shared_ptr<Channel> &c, const Prepared &p)
{
    if (!p.error.isEmpty()) {
        c->socket->systemMessage(c.get(), QStringLiteral("postgres_changes"), QStringLiteral("error"), p.error);
        if (p.transient) {
            // The database may be back soon: try again while the channel lasts.
            std::weak_ptr<Channel> weak = c;
            // The weak pointer lets the channel go during the three seconds, and passing this as
            // context cancels the call if the service is destroyed. A further transient failure
            // comes back here, so attempts repeat until one succeeds, a final error turns up or
            // the channel is gone.
            QTimer::singleShot(3000, this, [this, weak] { retryChanges(weak); });
        }
        return;
    }
    for (const Binding &b : c->bindings)
        changeSubscribers_[b.schema].insert(c.get());
    c->socket->systemMessage(c.get(), QStringLiteral("postgres_changes"), QStringLiteral("ok"),
                             QStringLiteral("Subscribed to PostgreSQL"));
}

QCoro::Task<void> Service::retryChanges(std::weak_ptr<Channel> weak)
{
    // Still joined: live_ forgets a channel when it leaves or its socket goes.
    auto c = weak.lock();
    // A missing serial yields a null pointer, so one comparison covers both a channel that left
    // and a serial that no longer stands for this object.
    if (!c || live_.value(c->serial) != c.get())
        co_return;
    const Prepared p = co_await prepareChanges(c);
    // The channel may have left while the database worked. Activating it then would put the raw
    // pointer of a closed channel into changeSubscribers_.
    if (live_.value(c->serial) != c.get())
        co_return;
    activateChanges(c, p);
}

// Refreshes this service's watch rows and drops those nobody wants any more (and rows of
// services that stopped long ago). Fresh rows are kept: a join may be about to use them.
QCoro::Task<void> Service::reconcileWatch()
{
    if (!ctx.db)
        co_return;
    QSet<QString> seen;
    QJsonArray wanted;
    for (auto it = changeSubscribers_.constBegin(); it != changeSubscribers_.constEnd(); ++it)
        for (Channel *c : it.value())
            for (const Binding &b : c->bindings) {
                // The key has the same parts as the watch row, for example "16400|" for a table
                // and "0|public" for a schema. Repeats must go, because one upsert cannot update
                // the same row twice.
                const QString key = QString::number(b.relid) + '|' + (b.relid ? QString() : b.schema);
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                wanted.append(QJsonObject{{"r", qint64(b.relid)}, {"s", b.relid ? QString() : b.schema}});
            }
    try {
        co_await dbGate.enter();
        DbGate::Slot slot(&dbGate);
        // Both parts of the statement see the table as it was before it began, so the delete still
        // finds the old seen time on rows that the upsert refreshes. That is why wanted rows of
        // this instance are spared by name through "not exists" and not by age. The upsert runs
        // although nothing reads its result, as PostgreSQL always completes a data-changing "with"
        // part.
        co_await ctx.db->query(
            "with d as (select (x->>'r')::oid as r, x->>'s' as s from jsonb_array_elements($2::jsonb) x), "
            "up as (insert into realtime.mw_watch (instance, relid, schema_name, seen) "
            "       select $1::uuid, r, s, now() from d "
            "       on conflict (instance, relid, schema_name) do update set seen = now() returning 1) "
            "delete from realtime.mw_watch w "
            " where (w.instance = $1::uuid and w.seen < now() - interval '60 seconds' "
            "        and not exists (select 1 from d where d.r = w.relid and d.s = w.schema_name)) "
            "    or w.seen < now() - interval '5 minutes'",
            params(instance_, compact(wanted)));
    } catch (const std::exception &e) {
        qWarning() << "realtime: watched tables not refreshed:" << e.what();
    }
}

bool Service::changesLive() const { return !listener_ || listener_->connected(); }

// The change connection went away: whatever is committed until it listens again is lost to
// its subscribers. Their channels fail the way a crashed channel does (a system error, then
// phx_error), so clients rejoin; the rejoin succeeds once changes flow again and the client
// reads its data afresh on the new subscription.
void Service::onChangesLost()
{
    failChangeChannels(nullptr, QStringLiteral("Realtime was unable to connect to the project database"));
}

// Ends joined channels that have change bindings; a null set means all of them, otherwise only the
// serials listed. Channels that use just broadcasts or presence are left alone.
void Service::failChangeChannels(const QSet<quint64> *only, const QString &why)
{
    // The loop runs over a copy, so a change to sockets while messages go out cannot disturb it.
    // For the same reason the channels of each socket are gathered before any is closed, and the
    // shared pointers keep them alive through closeChannel.
    const auto all = sockets;
    for (Socket *s : all) {
        QList<std::shared_ptr<Channel>> failed;
        for (const auto &c : std::as_const(s->channels))
            if (c->joined && !c->bindings.isEmpty() && (!only || only->contains(c->serial)))
                failed << c;
        for (const auto &c : std::as_const(failed)) {
            s->systemMessage(c.get(), QStringLiteral("postgres_changes"), QStringLiteral("error"), why);
            s->push(c.get(), c->joinRef, QStringLiteral("phx_error"), {});
            s->closeChannel(c->topic, false);
        }
    }
}

namespace {

// A broadcast note as jsonb prints it: {"b": true, "id": .., "event": .., "topic": ..,
// "payload": {..}, "private": ..} (keys by length, then bytes). The payload, usually most of
// the note, is cut out as it stands instead of being parsed and printed again for each
// reader: its key is the first top-level ', "payload": ' (inside a string a quote is always
// escaped) and "private" is the last key. Anything else takes the full parse.
bool splitBroadcastNote(const QByteArray &note, QJsonObject *head, QByteArray *raw)
{
    if (!note.startsWith("{\"b\": true, ") || !note.endsWith('}'))
        return false;
    const QByteArray payloadKey = ", \"payload\": ", privateKey = ", \"private\": ";
    const qsizetype at = note.indexOf(payloadKey);
    const qsizetype pv = note.lastIndexOf(privateKey);
    if (at < 0 || pv <= at + payloadKey.size())
        return false;
    const QByteArray tail = note.mid(pv + privateKey.size());
    if (tail != "true}" && tail != "false}")
        return false;
    *head = QJsonDocument::fromJson(note.left(at) + note.mid(pv)).object();
    *raw = note.mid(at + payloadKey.size(), pv - at - payloadKey.size());
    return !head->isEmpty() && !raw->isEmpty();
}

} // namespace

void Service::onNotification(const QByteArray &payload)
{
    QJsonObject o;
    QByteArray rawPayload;
    if (!splitBroadcastNote(payload, &o, &rawPayload))
        o = QJsonDocument::fromJson(payload).object();
    if (o.isEmpty())
        return;
    if (o.contains(QLatin1String("ddl"))) {
        tables_.clear();
        tableNames_.clear();
        return;
    }
    if (o.contains(QLatin1String("rc"))) {
        QStringList names;
        for (const QJsonValue &v : o.value(QLatin1String("rc")).toArray())
            if (v.isString())
                names << v.toString();
        if (!names.isEmpty())
            recheckTopics(names);
        return;
    }
    if (o.contains(QLatin1String("se"))) {
        const QString session = o.value(QLatin1String("se")).toString();
        for (auto it = tokenCache_.begin(); it != tokenCache_.end();)
            it = it->caller.sessionId == session ? tokenCache_.erase(it) : std::next(it);
        const auto all = sockets;
        for (Socket *s : all) {
            QStringList gone;
            for (const auto &c : std::as_const(s->channels))
                if (c->joined && !session.isEmpty() && c->caller.sessionId == session)
                    gone << c->topic;
            for (const QString &t : gone) {
                s->systemMessage(s->channels.value(t).get(), QStringLiteral("system"), QStringLiteral("error"),
                                 QStringLiteral("Session from session_id claim in JWT does not exist"));
                s->closeChannel(t, true);
            }
        }
        return;
    }
    if (o.contains(QLatin1String("ov"))) {
        // One transaction wrote more broadcasts than it announced: whoever may have missed
        // one reads again.
        qWarning() << "realtime: a transaction wrote too many broadcasts to announce; every channel reads again";
        QSet<QString> keys;
        for (auto it = topics_.constBegin(); it != topics_.constEnd(); ++it)
            keys.insert(it.key());
        failTopics(keys);
        return;
    }
    if (o.contains(QLatin1String("b"))) {
        // A broadcast written by the database (realtime.messages); one too large for a note
        // is read by id, and those behind it wait so that each topic keeps its order.
        DbBroadcast b;
        b.topic = o.value(QLatin1String("topic")).toString();
        b.priv = o.value(QLatin1String("private")).toBool();
        b.id = o.value(QLatin1String("id")).toString();
        b.fetch = o.value(QLatin1String("f")).toBool();
        b.event = o.value(QLatin1String("event")).toString();
        if (rawPayload.isEmpty())
            b.payload = o.value(QLatin1String("payload"));
        else
            b.rawPayload = std::move(rawPayload);
        if (qsizetype(dbBroadcasts_.size()) >= limits.maxPendingChanges) {
            qWarning() << "realtime: broadcast backlog over" << limits.maxPendingChanges << "; its channels rejoin";
            QSet<QString> keys;
            for (const DbBroadcast &d : dbBroadcasts_)
                keys.insert((d.priv ? QStringLiteral("private:") : QStringLiteral("public:")) + d.topic);
            std::deque<DbBroadcast>().swap(dbBroadcasts_);
            failTopics(keys);
            trimHeap();
            return;
        }
        dbBroadcasts_.push_back(std::move(b));
        if (!deliveringBroadcasts_)
            deliverBroadcasts();
        return;
    }
    if (changeSubscribers_.isEmpty())
        return;
    Change ch;
    ch.rel = o.value(QLatin1String("o")).toVariant().toUInt();
    ch.schema = o.value(QLatin1String("s")).toString();
    if (!changeSubscribers_.contains(ch.schema))
        return;
    ch.table = o.value(QLatin1String("t")).toString();
    ch.type = o.value(QLatin1String("y")).toString();
    ch.ts = o.value(QLatin1String("ts")).toString();
    ch.key = o.value(QLatin1String("k")).toObject();
    ch.oldKey = o.value(QLatin1String("ok")).toObject();
    ch.record = o.value(QLatin1String("r")).toObject();
    ch.oldFull = o.contains(QLatin1String("or"));
    ch.oldRecord = ch.oldFull ? o.value(QLatin1String("or")).toObject() : ch.oldKey;
    ch.fetch = o.value(QLatin1String("f")).toBool();
    if (qsizetype(changes_.size()) >= limits.maxPendingChanges) {
        // Too far behind to catch up row by row: every subscriber reads afresh instead, and
        // the queue's memory goes back.
        qWarning() << "realtime: row-change backlog over" << limits.maxPendingChanges << "; subscribers read again";
        std::deque<Change>().swap(changes_);
        failChangeChannels(nullptr, QStringLiteral("Too many changes pending; read again"));
        trimHeap();
        return;
    }
    changes_.push_back(std::move(ch));
    if (!dispatching_)
        dispatch();
}

// One dispatcher drains the queue in order; whatever piles up during a round trip goes
// into the next batch, so the database sees one visibility query per batch, not per row.
// Each distinct caller's claims travel once per query, rows name callers by index, and a
// query holds a bounded number of (row, caller) pairs. A batch that cannot be checked is
// never dropped quietly: its subscribers' channels fail, and their clients rejoin and read.
QCoro::Task<void> Service::dispatch()
{
    dispatching_ = true;
    QPointer<Service> self(this);
    while (!changes_.empty()) {
        std::vector<Change> batch;
        while (!changes_.empty() && batch.size() < 500) {
            batch.push_back(std::move(changes_.front()));
            changes_.pop_front();
        }
        QSet<quint64> reached; // channels that were to receive part of this batch
        try {
            // Rows too large for a note are read by key.
            QJsonArray fetches;
            for (size_t i = 0; i < batch.size(); ++i)
                if (batch[i].fetch && batch[i].type != QLatin1String("DELETE"))
                    fetches.append(QJsonObject{{"i", int(i)}, {"rel", qint64(batch[i].rel)}, {"key", batch[i].key}});
            if (!fetches.isEmpty()) {
                const PgResult r =
                    co_await ctx.db->query("select (x->>'i')::int, realtime.mw_fetch((x->>'rel')::oid, x->'key') "
                                           "from jsonb_array_elements($1::jsonb) x",
                                           params(compact(fetches)));
                for (const auto &row : r.rows) {
                    const int i = row[0].value_or("-1").toInt();
                    if (i >= 0 && size_t(i) < batch.size())
                        batch[i].record = QJsonDocument::fromJson(row[1].value_or("{}")).object();
                }
            }

            struct Target {
                quint64 serial;
                std::shared_ptr<const CallerInfo> who;
                QByteArray ids; // JSON array of the matching binding ids
                int callerIndex; // into the batch's caller list; -1: not checked against row rules
            };
            struct Check {
                size_t change;
                QByteArray head; // {"i":..,"rel":..,"key":..[,"old":..]
                std::vector<int> callers;
            };
            std::vector<std::vector<Target>> targets(batch.size());
            std::vector<std::shared_ptr<const TableInfo>> infos(batch.size());
            std::vector<Check> checks;
            QHash<const CallerInfo *, int> callerIndex;
            std::vector<const CallerInfo *> callerList;
            for (size_t i = 0; i < batch.size(); ++i) {
                const Change &ch = batch[i];
                infos[i] = co_await tableByOid(ch.rel);
                if (!self)
                    co_return;
                if (!infos[i])
                    continue;
                const bool del = ch.type == QLatin1String("DELETE");
                if (!del && ch.record.isEmpty())
                    continue; // gone before it could be read
                // A deletion with the whole old row (replica identity full) is checked against the row
                // rules as the row was; with the key alone it goes to every matching subscriber, as hosted.
                const bool checkOld = del && ch.oldFull && infos[i]->rls;
                const QJsonObject &row = del ? (ch.oldFull ? ch.oldRecord : ch.oldKey) : ch.record;
                Check check{i, {}, {}};
                const auto subs = changeSubscribers_.value(ch.schema);
                for (Channel *c : subs) {
                    QList<qint64> ids;
                    for (const Binding &b : c->bindings) {
                        if (b.schema != ch.schema || (!b.table.isEmpty() && b.table != ch.table))
                            continue;
                        if (b.event != QLatin1String("*") && b.event != ch.type)
                            continue;
                        if (!filterMatches(b.filter, row, infos[i]->types))
                            continue;
                        if (!ids.contains(b.id))
                            ids.append(b.id);
                    }
                    if (ids.isEmpty() || !c->who)
                        continue;
                    QByteArray idJson = "[";
                    for (qsizetype k = 0; k < ids.size(); ++k) {
                        if (k)
                            idJson += ',';
                        idJson += QByteArray::number(ids[k]);
                    }
                    idJson += ']';
                    int ci = -1;
                    if (!del || checkOld) {
                        auto it = callerIndex.constFind(c->who.get());
                        if (it == callerIndex.constEnd()) {
                            ci = int(callerList.size());
                            callerIndex.insert(c->who.get(), ci);
                            callerList.push_back(c->who.get());
                        } else {
                            ci = *it;
                        }
                        if (std::find(check.callers.begin(), check.callers.end(), ci) == check.callers.end())
                            check.callers.push_back(ci);
                    }
                    reached.insert(c->serial);
                    targets[i].push_back(Target{c->serial, c->who, idJson, ci});
                }
                if (check.callers.empty())
                    continue;
                QJsonObject head{{"i", int(i)}, {"rel", qint64(ch.rel)}, {"key", del ? ch.oldKey : ch.key}};
                if (checkOld)
                    head.insert(QStringLiteral("old"), ch.oldRecord);
                check.head = compact(head);
                check.head.chop(1); // reopened to append the caller indices
                checks.push_back(std::move(check));
            }

            QSet<QString> visible;
            if (!checks.empty()) {
                // Callers are serialised once per batch, each from its own prepared claims.
                QByteArray callersJson = "[";
                for (size_t k = 0; k < callerList.size(); ++k) {
                    const CallerInfo *who = callerList[k];
                    if (k)
                        callersJson += ',';
                    callersJson += "{\"i\":" + QByteArray::number(qint64(k)) + ",\"role\":" + phx::jsonString(who->role)
                                   + ",\"claims\":" + phx::jsonString(QString::fromUtf8(who->claims))
                                   + ",\"sub\":" + phx::jsonString(who->sub) + '}';
                }
                callersJson += ']';
                size_t k = 0;
                while (k < checks.size()) {
                    QByteArray part = "[";
                    qint64 pairs = 0;
                    for (; k < checks.size()
                           && (pairs == 0 || pairs + qint64(checks[k].callers.size()) <= limits.maxPairsPerCheck);
                         ++k) {
                        if (part.size() > 1)
                            part += ',';
                        part += checks[k].head + ",\"c\":[";
                        for (size_t n = 0; n < checks[k].callers.size(); ++n) {
                            if (n)
                                part += ',';
                            part += QByteArray::number(checks[k].callers[n]);
                        }
                        part += "]}";
                        pairs += qint64(checks[k].callers.size());
                    }
                    part += ']';
                    const PgResult r = co_await ctx.db->query("select realtime.mw_visible($1::jsonb, $2::jsonb)",
                                                              params(part, callersJson));
                    if (!self)
                        co_return;
                    for (const auto &row : r.rows)
                        visible.insert(QString::fromUtf8(row[0].value_or(QByteArray())));
                }
            }

            for (size_t i = 0; i < batch.size(); ++i) {
                if (targets[i].empty())
                    continue;
                const Change &ch = batch[i];
                const bool del = ch.type == QLatin1String("DELETE");
                QJsonObject data{
                    {"columns", infos[i]->columns}, {"commit_timestamp", ch.ts}, {"errors", QJsonValue::Null},
                    {"schema", ch.schema},          {"table", ch.table},         {"type", ch.type}};
                if (!del)
                    data.insert(QStringLiteral("record"), ch.record);
                if (ch.type == QLatin1String("UPDATE"))
                    data.insert(QStringLiteral("old_record"), ch.oldFull ? ch.oldRecord : ch.oldKey);
                if (del)
                    data.insert(QStringLiteral("old_record"), ch.oldFull && !infos[i]->rls ? ch.oldRecord : ch.oldKey);
                const QByteArray dataJson = compact(data);
                for (const Target &t : targets[i]) {
                    if (t.callerIndex >= 0
                        && !visible.contains(QString::number(i) + ':' + QString::number(t.callerIndex)))
                        continue;
                    Channel *c = live_.value(t.serial);
                    // The channel may have left, or changed hands, while the database answered.
                    if (!c || c->who != t.who)
                        continue;
                    const QByteArray payload = "{\"ids\":" + t.ids + ",\"data\":" + dataJson + '}';
                    c->socket->sendText(phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, c->topic,
                                                           QStringLiteral("postgres_changes"), payload));
                }
            }
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            qWarning() << "realtime: row changes not delivered, their subscribers read again:" << e.what();
            failChangeChannels(&reached, QStringLiteral("Realtime was unable to connect to the project database"));
        }
    }
    dispatching_ = false;
}

QCoro::Task<void> Service::deliverBroadcasts()
{
    deliveringBroadcasts_ = true;
    QPointer<Service> self(this);
    while (!dbBroadcasts_.empty()) {
        if (dbBroadcasts_.front().fetch) {
            // Notes that arrive during the read wait for a read of their own.
            QSet<QString> asked;
            QByteArray ids = "{";
            for (const DbBroadcast &d : dbBroadcasts_)
                if (d.fetch && !d.id.isEmpty() && !asked.contains(d.id)) {
                    asked.insert(d.id);
                    ids += (ids.size() > 1 ? "," : "") + d.id.toUtf8();
                }
            ids += '}';
            QHash<QString, std::pair<QString, QJsonValue>> found;
            try {
                co_await dbGate.enter();
                DbGate::Slot slot(&dbGate);
                const PgResult r = co_await ctx.db->query(
                    "select id::text, event, coalesce(payload, '{}'::jsonb)::text from realtime.messages "
                    "where id = any($1::uuid[])",
                    params(ids));
                for (const auto &row : r.rows)
                    found.insert(QString::fromUtf8(row[0].value_or(QByteArray())),
                                 {QString::fromUtf8(row[1].value_or(QByteArray())),
                                  QJsonDocument::fromJson("[" + row[2].value_or("{}") + "]").array().at(0)});
            } catch (const std::exception &e) {
                qWarning() << "realtime: large broadcasts not read:" << e.what();
            }
            if (!self)
                co_return;
            QSet<QString> missed;
            for (DbBroadcast &d : dbBroadcasts_) {
                if (!d.fetch || (!d.id.isEmpty() && !asked.contains(d.id)))
                    continue;
                d.fetch = false;
                const auto it = found.constFind(d.id);
                if (it == found.constEnd()) {
                    missed.insert((d.priv ? QStringLiteral("private:") : QStringLiteral("public:")) + d.topic);
                    d.topic.clear(); // skipped below
                    continue;
                }
                d.event = it->first;
                d.payload = it->second;
            }
            // Never lost without a word: their members rejoin.
            failTopics(missed);
        }
        DbBroadcast b = std::move(dbBroadcasts_.front());
        dbBroadcasts_.pop_front();
        if (b.topic.isEmpty())
            continue;
        const QString key = (b.priv ? QStringLiteral("private:") : QStringLiteral("public:")) + b.topic;
        if (!b.rawPayload.isEmpty()) {
            QByteArray p = "{\"event\":" + phx::jsonString(b.event);
            if (!b.id.isEmpty())
                p += ",\"meta\":{\"id\":" + phx::jsonString(b.id) + '}';
            p += ",\"payload\":" + b.rawPayload + ",\"type\":\"broadcast\"}";
            broadcastJson(nullptr, key, QStringLiteral("realtime:") + b.topic, p);
            continue;
        }
        QJsonObject p{{"type", "broadcast"}, {"event", b.event}, {"payload", b.payload}};
        if (!b.id.isEmpty())
            p.insert(QStringLiteral("meta"), QJsonObject{{"id", b.id}});
        broadcastText(nullptr, key, QStringLiteral("realtime:") + b.topic, p);
    }
    deliveringBroadcasts_ = false;
}

// Ends every live channel on the given topics with an error so that clients join again. Keys
// without an entry in topics_ are ignored.
void Service::failTopics(const QSet<QString> &keys)
{
    for (const QString &key : keys) {
        auto it = topics_.constFind(key);
        if (it == topics_.constEnd())
            continue;
        // Closing a channel can change the member list, so a copy is walked, and each pointer is
        // compared with live_ before use.
        const auto members = it->members;
        for (Channel *c : members) {
            if (live_.value(c->serial) != c)
                continue;
            Socket *s = c->socket;
            // The topic is copied because closeChannel may release the channel, and a reference
            // into it would then be left dangling.
            const QString topic = c->topic;
            s->systemMessage(c, QStringLiteral("system"), QStringLiteral("error"),
                             QStringLiteral("Realtime was unable to connect to the project database"));
            s->push(c, c->joinRef, QStringLiteral("phx_error"), {});
            s->closeChannel(topic, false);
        }
    }
}

// Rights on these rooms changed (a block, a removed contact): each private channel on them
// is checked again, and one no longer allowed to read ends as after a refused token.
QCoro::Task<void> Service::recheckTopics(QStringList names)
{
    QPointer<Service> self(this);
    QList<std::shared_ptr<Channel>> checks;
    for (const QString &name : std::as_const(names)) {
        auto it = topics_.constFind(QStringLiteral("private:") + name);
        if (it == topics_.constEnd())
            continue;
        for (Channel *c : it->members)
            if (auto held = c->socket->channels.value(c->topic); held.get() == c)
                checks << held;
    }
    for (const auto &c : std::as_const(checks)) {
        if (!self)
            co_return;
        if (live_.value(c->serial) != c.get())
            continue;
        bool ok = true;
        try {
            co_await authorize(c);
        } catch (const std::exception &e) {
            qWarning() << "realtime: room rights not checked again:" << e.what();
            continue; // the next token refresh checks again
        }
        if (!self)
            co_return;
        if (live_.value(c->serial) != c.get())
            continue;
        ok = c->readBroadcast || (c->presenceEnabled && c->readPresence);
        if (!ok) {
            c->socket->systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"),
                                     QStringLiteral("You no longer have permission to read from this Channel topic: ")
                                         + c->name);
            c->socket->closeChannel(c->topic, true);
        }
    }
}

// Delivered broadcasts are kept a while, as the hosted service keeps them, then removed.
QCoro::Task<void> Service::pruneMessages()
{
    if (!ctx.db)
        co_return;
    try {
        co_await dbGate.enter();
        DbGate::Slot slot(&dbGate);
        co_await ctx.db->query(
            "delete from realtime.messages where inserted_at < now()::timestamp - make_interval(secs => $1::int)",
            params(QByteArray::number(messageRetentionSecs_)));
    } catch (const std::exception &e) {
        qWarning() << "realtime: old broadcasts not removed:" << e.what();
    }
}

// Installs the triggers behind the notes that onNotification reads, then marks capture as ready.
// Functions are replaced and triggers created only if absent, so the whole sequence can be
// repeated after a failure at any step.
QCoro::Task<void> Service::setupCapture()
{
    if (!ctx.db)
        co_return;
    try {
        co_await ctx.db->query(captureSetupSql());
        // The counter is set for the transaction only, so each one starts from zero: notes 1 to
        // 10000 go out, row 10001 sends "ov", and later rows send nothing. nullif covers a setting
        // that reads as an empty text. A NOTIFY payload must stay under 8000 bytes by default, so
        // a body over 7900 bytes is replaced by its id. Notes are delivered on commit, when the
        // row can be read by that id.
        co_await ctx.db->query(
            "create or replace function realtime.mw_broadcast_note() returns trigger "
            "language plpgsql set search_path = pg_catalog as $fn$ "
            "declare body text; n bigint; "
            "begin "
            // Notes wait in the writer's memory until it commits: past a bound, one note says
            // that the rest went unannounced, and their channels read again.
            "  n := coalesce(nullif(current_setting('mw.broadcast_notes', true), ''), '0')::bigint + 1; "
            "  perform set_config('mw.broadcast_notes', n::text, true); "
            "  if n > 10000 then "
            "    if n = 10001 then perform pg_notify('mw_realtime_changes', '{\"ov\": true}'); end if; "
            "    return null; "
            "  end if; "
            "  body := jsonb_build_object('b', true, 'topic', new.topic, 'event', new.event, "
            "          'payload', coalesce(new.payload, '{}'::jsonb), 'private', coalesce(new.private, false), "
            "          'id', new.id)::text; "
            "  if octet_length(body) > 7900 then "
            "    body := jsonb_build_object('b', true, 'f', true, 'topic', new.topic, "
            "            'private', coalesce(new.private, false), 'id', new.id)::text; "
            "  end if; "
            "  perform pg_notify('mw_realtime_changes', body); "
            "  return null; "
            "end $fn$; "
            "do $$ begin "
            "  if not exists (select 1 from pg_trigger where tgname = 'mw_realtime_broadcast' "
            "                 and tgrelid = 'realtime.messages'::regclass) then "
            "    create trigger mw_realtime_broadcast after insert on realtime.messages for each row "
            "      when (new.event is not null) execute function realtime.mw_broadcast_note(); "
            "  end if; "
            "end $$;");
        // An ended session closes its channels at once, not at the next token check.
        co_await ctx.db->query(
            "create or replace function realtime.mw_session_end_note() returns trigger "
            "language plpgsql set search_path = pg_catalog as $fn$ "
            "begin "
            "  perform pg_notify('mw_realtime_changes', jsonb_build_object('se', old.id)::text); "
            "  return null; "
            "end $fn$; "
            "do $$ begin "
            "  if to_regclass('auth.sessions') is not null and not exists (select 1 from pg_trigger "
            "     where tgname = 'mw_realtime_session_end' and tgrelid = 'auth.sessions'::regclass) then "
            "    create trigger mw_realtime_session_end after delete on auth.sessions for each row "
            "      execute function realtime.mw_session_end_note(); "
            "  end if; "
            "end $$;");
        // Table data read before the setup may be out of date by now, so lookups start afresh.
        tables_.clear();
        tableNames_.clear();
        captureReady_ = true;
        // Started without waiting, so the timer is set up at once. The timer is left alone if it
        // already runs, so a repeated setup does not put off its next tick.
        reconcileWatch();
        if (!syncTimer_.isActive())
            syncTimer_.start(60'000);
    } catch (const std::exception &e) {
        qWarning() << "realtime: change capture not ready:" << e.what();
        // The whole setup is tried again after two seconds, and again after each failure, for as
        // long as the service exists.
        QTimer::singleShot(2000, this, [this] { setupCapture(); });
    }
}

} // namespace mws::rt
