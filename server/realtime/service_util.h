#pragma once
// Small helpers shared by the realtime service's parts.
#include "core/context.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mws::rt {

inline qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }
inline qint64 nowSecs() { return QDateTime::currentSecsSinceEpoch(); }

inline QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
inline QByteArray compact(const QJsonArray &a) { return QJsonDocument(a).toJson(QJsonDocument::Compact); }

// Stable small integer per binding, the same for equal entries (clients compare them by index).
inline qint64 bindingId(const QString &event, const QString &schema, const QString &table, const QString &filter)
{
    const QByteArray s = (event + '\x1f' + schema + '\x1f' + table + '\x1f' + filter).toUtf8();
    quint32 h = 2166136261u;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h & 0x7ffffff;
}

inline bool flexTrue(const QJsonValue &v, bool def)
{
    if (v.isBool())
        return v.toBool();
    if (v.isString()) {
        const QString s = v.toString().toLower();
        if (s == QLatin1String("true"))
            return true;
        if (s == QLatin1String("false"))
            return false;
    }
    return def;
}

// The payload of a JWT, without checking it: only to word errors as the hosted service does.
inline QJsonObject peekJwt(const QByteArray &token)
{
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return {};
    const QByteArray raw =
        QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(raw).object();
}

// After a backlog is dropped, hands the freed pages back to the system.
inline void trimHeap()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

inline QJsonObject withoutRefs(QJsonObject o)
{
    o.remove(QStringLiteral("phx_ref"));
    o.remove(QStringLiteral("phx_ref_prev"));
    return o;
}

} // namespace mws::rt
