#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>

namespace mw::rt {

// Presence state of one channel, kept the way the official client keeps it: the first
// "presence_state" of a join replaces the state (as computed joins and leaves), diffs that
// arrive before it are held back and applied after it, and every change ends with a sync.
class RealtimePresence {
public:
    using Metas = QList<QJsonObject>; // each with "phx_ref"
    using JoinCallback = std::function<void(const QString &key, const Metas &current, const Metas &joined)>;
    using LeaveCallback = std::function<void(const QString &key, const Metas &current, const Metas &left)>;
    using SyncCallback = std::function<void()>;

    JoinCallback onJoin;
    LeaveCallback onLeave;
    SyncCallback onSync;

    // joinRef is the ref of the channel's current join.
    void handleState(const QJsonObject &payload, const QString &joinRef);
    void handleDiff(const QJsonObject &payload, const QString &currentJoinRef);

    // State as listeners see it: key -> presences, "phx_ref" renamed "presence_ref",
    // "phx_ref_prev" dropped.
    QMap<QString, QList<QJsonObject>> list() const;
    const QMap<QString, Metas> &raw() const { return m_state; }
    static QJsonObject forListener(const QJsonObject &meta);
    static QList<QJsonObject> forListener(const Metas &metas);

private:
    using State = QMap<QString, Metas>;
    struct Diff {
        State joins;
        State leaves;
    };
    static State parseState(const QJsonObject &o);
    void syncDiff(const Diff &diff);

    State m_state;
    QList<Diff> m_pending;
    QString m_joinRef;
};

} // namespace mw::rt
