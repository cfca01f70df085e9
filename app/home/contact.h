#pragma once

// One sidebar entry, a person or a group. Entries are shared and updated in
// place across list reloads (matched by id), so what only live updates set
// (online, typing, status) survives a reload.

#include <QColor>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace mw {

struct Contact {
    QString id; // person: the other user's id; group: the conversation id
    QString name;
    QString initial;
    QString preview = QStringLiteral("Comece uma conversa");
    QString stamp;
    QString username;
    QString personalMessage;
    QColor color;
    bool online = false;
    bool isGroup = false;
    std::optional<QString> avatarUrl;
    std::optional<QString> contactId;
    std::optional<QString> conversationId;
    int unread = 0;
    std::optional<QDateTime> lastAt;
    bool typing = false;
    std::optional<QString> status;
    std::optional<QString> verifiedKind;
    bool hidden = false;
    std::optional<QString> description;
    std::optional<QString> role;
    int memberCount = 0;

    bool isAdmin() const { return role && *role == QLatin1String("admin"); }
};

using ContactPtr = std::shared_ptr<Contact>;

} // namespace mw
