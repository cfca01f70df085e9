// Messages not yet acknowledged by the server, kept in a small file of the
// account (owner-only) so that a crash or a restart does not lose them: they
// come back as pending and are sent again with the same id, which the server
// accepts once.

#include "home/chat_pane.h"

#include "backend/backend.h"
#include "shell/console_log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QRegularExpression>
#include <QStandardPaths>

namespace mw {

QString ChatPane::outboxPath(const QString &userId)
{
    // Beside the stored session, whatever the running program's name.
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Murmelwick/outbox");
    // The user id is a UUID; anything else would make a path of its own.
    QString safe = userId;
    safe.remove(QRegularExpression(QStringLiteral("[^0-9a-fA-F-]")));
    return dir + QLatin1Char('/') + safe + QStringLiteral(".json");
}

// Appends without looking for the same id, so putting one message twice stores two entries, which
// outboxDrop then removes together.
void ChatPane::outboxPut(const ChatTarget &entry, const Message &m)
{
    // The time is stored in UTC, so a change of time zone between two runs does not shift the
    // message; resumeOutbox turns it back to local time. The conversation id stays empty while
    // neither the entry nor m_conversations knows it.
    QJsonObject o{{QStringLiteral("id"), m.id},
                  {QStringLiteral("key"), entry.key},
                  {QStringLiteral("conversationId"), conversationOf(entry)},
                  {QStringLiteral("userId"), entry.userId},
                  {QStringLiteral("name"), entry.name},
                  {QStringLiteral("group"), entry.isGroup},
                  {QStringLiteral("text"), m.text},
                  {QStringLiteral("at"), m.at.toUTC().toString(Qt::ISODateWithMs)},
                  {QStringLiteral("forwarded"), m.forwarded}};
    // resumeOutbox tells a reply by the presence of replyToId, so these keys must stay out of
    // ordinary messages.
    if (m.replyToId) {
        o.insert(QStringLiteral("replyToId"), *m.replyToId);
        o.insert(QStringLiteral("replySnippet"), m.replySnippet.value_or(QString()));
        o.insert(QStringLiteral("replySenderId"), m.replySenderId.value_or(QString()));
    }
    m_outbox.append(o);
    outboxWrite();
}

void ChatPane::outboxDrop(const QString &messageId)
{
    const qsizetype before = m_outbox.size();
    m_outbox.removeIf([&](const QJsonObject &o) { return o.value(QStringLiteral("id")).toString() == messageId; });
    // An id that is not in the outbox causes no disk access.
    if (m_outbox.size() != before)
        outboxWrite();
}

void ChatPane::outboxWrite()
{
    const QString path = outboxPath(m_me);
    if (m_outbox.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).path());
    QFile::setPermissions(QFileInfo(path).path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QJsonArray all;
    for (const QJsonObject &o : m_outbox)
        all.append(o);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        qCWarning(lcHome).noquote() << "caixa de saída indisponível:" << f.errorString();
        return;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
    if (!f.commit())
        qCWarning(lcHome).noquote() << "caixa de saída não gravada:" << f.errorString();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Can run more than once, since find() skips messages already listed. A missing or malformed file
// resumes nothing.
void ChatPane::resumeOutbox()
{
    if (m_me.isEmpty())
        return;
    QFile f(outboxPath(m_me));
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
    // Everything is in memory from here, so the file may be rewritten or removed while the loop
    // runs.
    f.close();
    for (const QJsonValue &v : all) {
        const QJsonObject o = v.toObject();
        const QString id = o.value(QStringLiteral("id")).toString();
        const QString key = o.value(QStringLiteral("key")).toString();
        // A skipped entry is not added to m_outbox, so the next outboxWrite leaves it out of the
        // file unless it was there already.
        if (id.isEmpty() || key.isEmpty() || find(key, id))
            continue;
        ChatTarget t;
        t.key = key;
        t.conversationId = o.value(QStringLiteral("conversationId")).toString();
        t.userId = o.value(QStringLiteral("userId")).toString();
        t.name = o.value(QStringLiteral("name")).toString();
        t.isGroup = o.value(QStringLiteral("group")).toBool();
        if (!t.conversationId.isEmpty())
            m_conversations.insert(key, t.conversationId);
        // A target already known is kept, because the one built here has only the five stored
        // fields.
        if (!m_targets.contains(key))
            m_targets.insert(key, t);
        QDateTime at = QDateTime::fromString(o.value(QStringLiteral("at")).toString(), Qt::ISODateWithMs);
        if (!at.isValid())
            at = QDateTime::currentDateTime();
        at = at.toLocalTime();
        Message m(o.value(QStringLiteral("text")).toString(), fmtClock(at), true, id, at);
        m.pending = true;
        m.senderId = m_me;
        m.forwarded = o.value(QStringLiteral("forwarded")).toBool();
        if (o.contains(QStringLiteral("replyToId"))) {
            m.replyToId = o.value(QStringLiteral("replyToId")).toString();
            m.replySnippet = o.value(QStringLiteral("replySnippet")).toString();
            m.replySenderId = o.value(QStringLiteral("replySenderId")).toString();
        }
        // Both lists hold the message before deliver() gets its id, so find() and outboxDrop() can
        // already reach it from there.
        messages[key].append(m);
        m_outbox.append(o);
        deliver(t, id);
    }
}

} // namespace mw
