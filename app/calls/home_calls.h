#pragma once

// The main screen's one-to-one calls: the signals the presence hub hands over, the
// incoming-call card with its ring, notification and time-out, answering and declining,
// placing a call from a chat, and recording how each call ended. One per home state; it
// enforces one call at a time with the state's `call`, `incoming` and `groupCall`.

#include "backend/records.h"
#include "home/contact.h"

#include <QJsonObject>
#include <QList>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QLabel;
class QWidget;

namespace mw {

class CallSession;
class GroupCallScreen;
class GroupCallSession;
class HomeState;
class LiveCallScreen;
struct CallPersonInfo;

// A call that rings here and has not been answered.
struct IncomingCall {
    QString callId;
    ContactPtr contact;
    bool video = false;
    std::unique_ptr<QTimer> timer; // the call is missed when it runs out
};

class HomeCalls : public QObject {
    Q_OBJECT
public:
    static constexpr int kRingMs = 45000;

    // Made once with the state, which owns it.
    static HomeCalls *attach(HomeState &home);
    static HomeCalls *of(const HomeState &home);

    void onCallSignal(const QString &peerId, const QVariantMap &message);
    void showIncoming(const ContactPtr &contact, const QString &callId, bool video);
    void dismissIncoming(bool missed);
    QCoro::Task<> acceptIncoming();
    void declineIncoming();
    QCoro::Task<> startCall(ContactPtr entry, bool video);
    QCoro::Task<> joinGroupCall(ContactPtr entry, bool video);
    // How the group call screen shows a participant.
    CallPersonInfo callPersonInfo(const QString &userId) const;
    // The "call in progress" banner under an open group chat's header (kept up to date on
    // every rebuild of the main screen).
    QWidget *buildBanner(QWidget *parent);
    // The main screen goes: the ring stops and a running call hangs up (the peer is told
    // while the room is still there).
    void tearDown();

    // What is on screen (tests).
    QWidget *incomingCard() const { return m_card; }
    LiveCallScreen *liveScreen() const;
    GroupCallScreen *groupScreen() const;
    QWidget *banner() const { return m_banner; }

private:
    explicit HomeCalls(HomeState &home);
    QCoro::Task<bool> sendCallSignal(ContactPtr contact, QVariantMap message);
    QCoro::Task<> sendWithoutWaiting(ContactPtr contact, QVariantMap message);
    QCoro::Task<> notifyIfInactive(QString callId, QString name, bool video);
    CallSession *newSession(const ContactPtr &contact, const QString &callId, bool video, bool caller,
                            QList<IceServer> ice);
    void attachSession(CallSession *session);
    void onCallChanged();
    void openLiveCall(CallSession *session, const ContactPtr &contact);
    QCoro::Task<> liveCallClosed(QPointer<CallSession> session);
    static QCoro::Task<> startDirect(QString callId, QString conversationId, bool video);
    static QCoro::Task<> quitting(QPointer<HomeCalls> self, std::function<QCoro::Task<>()> next);
    static QCoro::Task<> record(QPointer<HomeCalls> self, QString callId, QString reason, int seconds, bool reload);
    void buildCard();
    void refreshBanner();
    QCoro::Task<> groupCallClosed(QPointer<GroupCallSession> session);

    HomeState &m_home;
    QPointer<QWidget> m_card;
    QPointer<LiveCallScreen> m_live;
    QPointer<GroupCallScreen> m_group;
    QPointer<QWidget> m_banner;
};

} // namespace mw
