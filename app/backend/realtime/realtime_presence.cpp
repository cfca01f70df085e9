/*
 * Tracks who is present on a channel by merging full snapshots and incremental diffs into one map.
 * A snapshot is first reduced to a diff against the current map, so both inputs end in syncDiff,
 * the one place that changes m_state and fires onJoin and onLeave. The join ref decides whether a
 * diff is applied at once or queued until the next snapshot. Entries are compared by "phx_ref"
 * alone, and listeners get copies with that key renamed.
 */
#include "backend/realtime/realtime_presence.h"

#include <QJsonArray>
#include <QSet>

namespace mw::rt {

namespace {

QSet<QString> refsOf(const RealtimePresence::Metas &metas)
{
    QSet<QString> s;
    for (const QJsonObject &m : metas)
        s.insert(m.value("phx_ref").toString());
    return s;
}

} // namespace

// Lenient by design of the Qt accessors: a value without a "metas" array still yields its key,
// with an empty list, and entries that aren't objects are skipped.
RealtimePresence::State RealtimePresence::parseState(const QJsonObject &o)
{
    State s;
    for (auto it = o.begin(); it != o.end(); ++it) {
        Metas metas;
        const QJsonArray arr = it.value().toObject().value("metas").toArray();
        for (const QJsonValue &v : arr)
            if (v.isObject())
                metas.append(v.toObject());
        s.insert(it.key(), metas);
    }
    return s;
}

void RealtimePresence::handleState(const QJsonObject &payload, const QString &joinRef)
{
    // Set before any callback runs, so a diff for this join that arrives from here on is applied
    // directly instead of queued.
    m_joinRef = joinRef;
    const State incoming = parseState(payload);
    Diff diff;
    for (auto it = m_state.cbegin(); it != m_state.cend(); ++it)
        if (!incoming.contains(it.key()))
            diff.leaves.insert(it.key(), it.value());
    for (auto it = incoming.cbegin(); it != incoming.cend(); ++it) {
        auto cur = m_state.constFind(it.key());
        if (cur == m_state.cend()) {
            diff.joins.insert(it.key(), it.value());
            continue;
        }
        // Works on refs, not whole objects. With [1,2] held and [2,3] incoming, 3 joins and 1
        // leaves; 2 is untouched and keeps its stored object.
        const QSet<QString> newRefs = refsOf(it.value());
        const QSet<QString> curRefs = refsOf(cur.value());
        Metas joined, left;
        for (const QJsonObject &m : it.value())
            if (!curRefs.contains(m.value("phx_ref").toString()))
                joined.append(m);
        for (const QJsonObject &m : cur.value())
            if (!newRefs.contains(m.value("phx_ref").toString()))
                left.append(m);
        if (!joined.isEmpty())
            diff.joins.insert(it.key(), joined);
        if (!left.isEmpty())
            diff.leaves.insert(it.key(), left);
    }
    syncDiff(diff);
    // The queue is emptied before the replay, so the held diffs run once, in arrival order, on top
    // of the snapshot. Listeners then get a single sync for the whole batch.
    const QList<Diff> pending = std::exchange(m_pending, {});
    for (const Diff &d : pending)
        syncDiff(d);
    if (onSync)
        onSync();
}

void RealtimePresence::handleDiff(const QJsonObject &payload, const QString &currentJoinRef)
{
    Diff diff{parseState(payload.value("joins").toObject()), parseState(payload.value("leaves").toObject())};
    // Without a snapshot for the current join, m_state still describes an earlier join or nothing,
    // so the diff waits. No callback fires until handleState replays it.
    if (m_joinRef.isEmpty() || m_joinRef != currentJoinRef) {
        m_pending.append(diff);
        return;
    }
    syncDiff(diff);
    if (onSync)
        onSync();
}

void RealtimePresence::syncDiff(const Diff &diff)
{
    for (auto it = diff.joins.cbegin(); it != diff.joins.cend(); ++it) {
        const bool had = m_state.contains(it.key());
        const Metas current = m_state.value(it.key());
        Metas next = it.value();
        if (had) {
            // Metas that stay keep their place before the new ones.
            const QSet<QString> joinedRefs = refsOf(next);
            Metas kept;
            for (const QJsonObject &m : current)
                if (!joinedRefs.contains(m.value("phx_ref").toString()))
                    kept.append(m);
            next = kept + next;
        }
        // Stored before onJoin, so a listener that reads the state sees the new entries, while
        // "current" still gives it those from before the join.
        m_state.insert(it.key(), next);
        if (onJoin)
            onJoin(it.key(), current, it.value());
    }
    // Leaves come after joins so that an update doesn't empty the key midway: [a] with b joining
    // and a leaving goes to [a,b], then [b].
    for (auto it = diff.leaves.cbegin(); it != diff.leaves.cend(); ++it) {
        auto cur = m_state.find(it.key());
        // Leaving an unknown key is ignored and fires no onLeave.
        if (cur == m_state.end())
            continue;
        const QSet<QString> gone = refsOf(it.value());
        Metas remaining;
        for (const QJsonObject &m : cur.value())
            if (!gone.contains(m.value("phx_ref").toString()))
                remaining.append(m);
        // onLeave runs while the key is still in the map, possibly with an empty list; an empty
        // remaining list tells the listener that the last entry is gone. Only then is the key
        // removed.
        cur.value() = remaining;
        if (onLeave)
            onLeave(it.key(), remaining, it.value());
        if (remaining.isEmpty())
            m_state.remove(it.key());
    }
}

QJsonObject RealtimePresence::forListener(const QJsonObject &meta)
{
    QJsonObject o = meta;
    // The check keeps an entry without a ref from gaining a "presence_ref" key.
    if (o.contains("phx_ref")) {
        o.insert("presence_ref", o.value("phx_ref"));
        o.remove("phx_ref");
    }
    o.remove("phx_ref_prev");
    return o;
}

QList<QJsonObject> RealtimePresence::forListener(const Metas &metas)
{
    QList<QJsonObject> out;
    out.reserve(metas.size());
    for (const QJsonObject &m : metas)
        out.append(forListener(m));
    return out;
}

QMap<QString, QList<QJsonObject>> RealtimePresence::list() const
{
    QMap<QString, QList<QJsonObject>> out;
    for (auto it = m_state.cbegin(); it != m_state.cend(); ++it)
        out.insert(it.key(), forListener(it.value()));
    return out;
}

} // namespace mw::rt
