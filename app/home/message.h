#pragma once

// One entry of a conversation's timeline: a message from the backend or an own
// message still on its way (pending) or refused (failed).

#include "backend/records.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace mw {

struct Message {
    Message() = default;
    Message(QString text, QString time, bool mine, QString id, QDateTime at = QDateTime::currentDateTime(),
            std::optional<Attachment> attachment = std::nullopt)
        : text(std::move(text)), time(std::move(time)), mine(mine), attachment(std::move(attachment)),
          id(std::move(id)), at(std::move(at))
    {
    }

    QString text;
    QString time;
    bool mine = false;
    std::optional<Attachment> attachment;
    QString id;
    QDateTime at;
    bool pending = false;
    bool failed = false;
    OptString replyToId;
    OptString replySnippet;
    OptString replySenderId;
    OptTime editedAt;
    bool deleted = false;
    bool forwarded = false;
    OptString senderId;
    bool system = false;
};

} // namespace mw
