#pragma once

// What the chat pane needs from the main screen around it, and what it
// tells it. The main screen's state implements ChatHost; the presence hub
// implements TypingSink.

#include <optional>
#include "home/message.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace mw {

// The conversation a chat pane shows or a message is forwarded to.
struct ChatTarget {
    QString key; // the sidebar entry's id: the key of its timeline
    QString conversationId; // empty for a person never written to
    QString userId; // the person's user id; empty for a group
    QString name; // the person's or the group's name
    bool isGroup = false;
    int unread = 0; // unread messages the sidebar shows
    std::optional<QString> verifiedKind; // its verification badge, if any
    bool valid() const { return !key.isEmpty(); }
};

class ChatHost {
public:
    virtual ~ChatHost() = default;
    // A transient message at the bottom of the page.
    virtual void toast(const QString &text) = 0;
    // Every person, then every group, for "Encaminhar para...".
    virtual QList<ChatTarget> forwardTargets() { return {}; }
    // An own send or forward touched the entry: un-hide it, preview "Você: " + text, re-sort.
    virtual void entrySent(const ChatTarget &, const QString & /*text*/, const QDateTime & /*lastAt*/) {}
    // The entry's newest message changed (edit, delete): recompute its preview.
    virtual void previewChanged(const QString & /*key*/) {}
    // The first send to a person opened the conversation.
    virtual void conversationOpened(const QString & /*key*/, const QString & /*conversationId*/) {}
    // The conversation was cleared or hidden for this user.
    virtual void conversationCleared(const QString & /*key*/, bool /*hidden*/) {}
    // The unread count of the entry was cleared.
    virtual void markedRead(const QString & /*key*/) {}
    // The short name of a user (first word of the display name), "Alguém" when unknown.
    virtual QString memberName(const QString & /*userId*/) { return QStringLiteral("Alguém"); }
    // The person left a conversation ("not_member"): reload the sidebar.
    virtual void reloadConversations() {}
    // "Denunciar" on a message of someone else.
    virtual void reportMessage(const ChatTarget &, const Message &) {}
    // The header's "Detalhes" of a person: "Detalhes do contato", "Denunciar", "Bloquear".
    virtual void chatMenuChoice(const ChatTarget &, const QString & /*value*/) {}
};

// "typing" notices of one-to-one conversations.
class TypingSink {
public:
    virtual ~TypingSink() = default;
    virtual void sendTyping(const QString &conversationId, bool typing) = 0;
};

} // namespace mw
