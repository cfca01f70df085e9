#pragma once

// One entry of a conversation's timeline, and the time labels it shows.

#include "backend/records.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace mw {

struct Message
{
    Message() = default;
    Message(QString text, QString time, bool mine, QString id, QDateTime at = {},
            std::optional<Attachment> attachment = std::nullopt);

    QString text;
    QString time;
    bool mine = false;
    std::optional<Attachment> attachment;
    QString id;
    QDateTime at;
    bool pending = false;
    bool failed = false;
    std::optional<QString> replyToId;
    std::optional<QString> replySnippet;
    std::optional<QString> replySenderId;
    std::optional<QDateTime> editedAt;
    bool deleted = false;
    bool forwarded = false;
    std::optional<QString> senderId;
    bool system = false;
    // The creation time exactly as the backend sent it (empty for own sends
    // not yet loaded back): paging asks for what is older than this.
    QString atText;

    // Neither being sent nor failed.
    bool settled() const { return !pending && !failed; }
};

// A backend row as a timeline entry for the signed-in user `myId`.
Message toMessage(const ChatMessage &row, const QString &myId);

// Local hour and minute ("14:05", or "2:05 PM" without the 24-hour clock).
QString fmtClock(const QDateTime &time);
// "Hoje", "Ontem" or dd/MM/yyyy of the local calendar date.
QString dayLabel(const QDateTime &time, const QDateTime &now = QDateTime::currentDateTime());

// At most `n` UTF-16 code units of the text.
inline QString cutTo(const QString &text, int n) { return text.size() > n ? text.left(n) : text; }

} // namespace mw
