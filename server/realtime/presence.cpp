// Presence: tracked metas per topic and the diffs that go to its members.
#include "realtime/service.h"

#include "realtime/service_util.h"

#include <QRandomGenerator>

namespace mws::rt {

// Eight bytes encode to 11 URL-safe characters once the padding is dropped. The counter is the one
// attach uses for serials, so serials can have gaps.
QString Service::newRef()
{
    QByteArray b(8, Qt::Uninitialized);
    const quint64 v = (++refCounter_ << 20) ^ QRandomGenerator::global()->generate64();
    memcpy(b.data(), &v, 8);
    return QString::fromLatin1(b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void Service::fanOutDiff(const QString &key, const QString &topic, const QJsonObject &diff)
{
    auto it = topics_.constFind(key);
    if (it == topics_.constEnd())
        return;
    const QByteArray raw = compact(diff);
    WsFrame f1, f2;
    const auto members = it->members;
    for (Channel *c : members) {
        if (!c->presenceEnabled || (c->priv && !c->readPresence))
            continue;
        WsFrame &f = c->socket->vsn == phx::Vsn::V1 ? f1 : f2;
        if (f.isNull())
            f = WsFrame::make(true, phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, topic,
                                                       QStringLiteral("presence_diff"), raw));
        c->socket->send(f);
    }
}

// Groups metas by presence key, so several channels sharing a key appear as one entry with several
// metas. A topic without presence yields an empty object, which is still sent.
void Service::pushPresenceState(Channel *c)
{
    if (c->priv && !c->readPresence)
        return;
    QJsonObject state;
    auto it = topics_.constFind(c->key);
    if (it != topics_.constEnd()) {
        for (auto p = it->presence.constBegin(); p != it->presence.constEnd(); ++p) {
            QJsonArray metas;
            for (const PresenceEntry &e : p.value())
                metas.append(e.meta);
            state.insert(p.key(), QJsonObject{{"metas", metas}});
        }
    }
    c->socket->push(c, std::nullopt, QStringLiteral("presence_state"), state);
}

void Service::track(Channel *c, const QJsonObject &payload)
{
    // A channel that joined without presence turns it on by tracking. It gets the full state
    // before its own join is added, so the diff that follows applies on top of that state.
    if (!c->presenceEnabled) {
        c->presenceEnabled = true;
        pushPresenceState(c);
    }
    // Repeating the same payload changes nothing and sends nothing. The stored meta carries refs
    // the client did not send, hence the comparison without them.
    if (c->tracked && withoutRefs(*c->tracked) == payload)
        return;
    Topic &t = topics_[c->key];
    QJsonObject meta = payload;
    meta[QStringLiteral("phx_ref")] = newRef();
    QJsonObject joins, leaves;
    auto &list = t.presence[c->presenceKey];
    if (c->tracked) {
        // An update is sent as a leave of the old meta plus a join of the new one in a single
        // diff; phx_ref_prev links the new meta to the ref it replaces.
        meta[QStringLiteral("phx_ref_prev")] = c->tracked->value(QLatin1String("phx_ref"));
        for (int i = 0; i < list.size(); ++i)
            if (list[i].owner == c) {
                list.removeAt(i);
                break;
            }
        leaves.insert(c->presenceKey, QJsonObject{{"metas", QJsonArray{*c->tracked}}});
    }
    list.append(PresenceEntry{c, meta});
    c->tracked = meta;
    joins.insert(c->presenceKey, QJsonObject{{"metas", QJsonArray{meta}}});
    fanOutDiff(c->key, c->topic, QJsonObject{{"joins", joins}, {"leaves", leaves}});
}

void Service::untrack(Channel *c)
{
    if (!c->tracked)
        return;
    const QJsonObject old = *c->tracked;
    c->tracked.reset();
    auto it = topics_.find(c->key);
    if (it == topics_.end())
        return;
    auto p = it->presence.find(c->presenceKey);
    if (p != it->presence.end()) {
        for (int i = 0; i < p->size(); ++i)
            if ((*p)[i].owner == c) {
                p->removeAt(i);
                break;
            }
        if (p->isEmpty())
            it->presence.erase(p);
    }
    fanOutDiff(c->key, c->topic,
               QJsonObject{{"joins", QJsonObject{}},
                           {"leaves", QJsonObject{{c->presenceKey, QJsonObject{{"metas", QJsonArray{old}}}}}}});
}

} // namespace mws::rt
