#pragma once

// One entry of a conversation's timeline, and the time labels it shows.

#include "backend/records.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace mw {

// An optional value kept on the heap and shared between copies until one
// changes it: timelines hold thousands of messages and few have a file.
template <typename T> class SharedOptional {
public:
    SharedOptional() = default;
    SharedOptional(std::nullopt_t) {}
    SharedOptional(const T &value) : m_value(std::make_shared<T>(value)) {}
    SharedOptional(const std::optional<T> &value)
    {
        if (value)
            m_value = std::make_shared<T>(*value);
    }
    SharedOptional &operator=(const T &value)
    {
        m_value = std::make_shared<T>(value);
        return *this;
    }
    bool has_value() const { return bool(m_value); }
    explicit operator bool() const { return has_value(); }
    void reset() { m_value.reset(); }
    const T &operator*() const { return *m_value; }
    const T *operator->() const { return m_value.get(); }
    T *operator->()
    {
        if (m_value && m_value.use_count() > 1)
            m_value = std::make_shared<T>(*m_value);
        return m_value.get();
    }

private:
    std::shared_ptr<T> m_value;
};

struct Message {
    Message() = default;
    Message(QString text, QString time, bool mine, QString id, QDateTime at = {},
            std::optional<Attachment> attachment = std::nullopt);

    QString text;
    QString time;
    bool mine = false;
    SharedOptional<Attachment> attachment;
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
