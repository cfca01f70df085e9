#pragma once

// Who is typing, as the receiving side shows it: a person's mark is set by a
// "typing" notice, cleared by a "stopped" notice, by going offline, or when no
// new notice came for six seconds.

#include <QHash>
#include <QObject>
#include <QString>

class QTimer;

namespace mw {

class TypingMarks : public QObject {
    Q_OBJECT
public:
    explicit TypingMarks(QObject *parent = nullptr, int expiryMs = kExpiryMs);

    // Feed from the presence hub.
    void onTyping(const QString &peerId, bool typing);
    void onOffline(const QString &peerId);
    void clear();

    bool isTyping(const QString &peerId) const { return m_timers.contains(peerId); }

    static constexpr int kExpiryMs = 6000;

signals:
    void changed(const QString &peerId, bool typing);

private:
    void drop(const QString &peerId);

    int m_expiryMs;
    QHash<QString, QTimer *> m_timers;
};

} // namespace mw
