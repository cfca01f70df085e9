#pragma once

// The screen of one group call: a tile per person, the group's name, the head count and
// the time in the call, and microphone, camera and leave. It holds no call logic: it
// paints the session on every change and closes once the session has left.

#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;

namespace mw {

class CallTileGrid;
class GroupCallSession;
class RoundCallButton;

// How the main screen shows one participant.
struct CallPersonInfo {
    QColor color;
    QString name;
    std::optional<QString> avatarUrl;
};
using CallPersonInfoFn = std::function<CallPersonInfo(const QString &userId)>;

// "mm:ss" under an hour, "h:mm:ss" from then on.
QString fmtGroupClock(int seconds);
// "3 pessoas na chamada  •  01:05"
QString groupHeadLine(const GroupCallSession &session);

class GroupCallScreen : public QDialog {
    Q_OBJECT
public:
    GroupCallScreen(GroupCallSession *session, QString groupName, CallPersonInfoFn personInfo,
                    QWidget *parent = nullptr);
    ~GroupCallScreen() override;

    // What is shown (tests).
    QString headLine() const;
    QString errorText() const; // empty while no error box shows
    QString hintText() const; // empty while the alone hint is hidden
    bool showsShield() const;
    CallTileGrid *grid() const { return m_grid; }
    QAbstractButton *micButton() const;
    QAbstractButton *camButton() const;
    QAbstractButton *leaveButton() const;
    QAbstractButton *devicesButton() const;

    // The system's back or escape leaves the call.
    void reject() override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void sessionChanged();
    void rebuildTiles();
    void openDeviceMenu();
    QCoro::Task<> leaveFlow();

    QPointer<GroupCallSession> m_session;
    QString m_groupName;
    CallPersonInfoFn m_personInfo;
    bool m_closing = false;
    QLabel *m_name = nullptr;
    QLabel *m_head = nullptr;
    QLabel *m_shield = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_hint = nullptr;
    CallTileGrid *m_grid = nullptr;
    RoundCallButton *m_mic = nullptr;
    RoundCallButton *m_cam = nullptr;
    RoundCallButton *m_leave = nullptr;
    RoundCallButton *m_devices = nullptr;
    QList<QPointer<QObject>> m_followed; // frame sinks whose pictures repaint the grid
};

} // namespace mw
