#pragma once

// The screen of one one-to-one call, from placing or accepting it until shortly after it
// ended. It holds no call logic: it paints the session, offers microphone, camera and
// hang-up, and closes itself a moment after the end.

#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

class QAbstractButton;
class QLabel;

namespace mw {

class CallSession;
class VideoFrameSink;
class QualityMark;
class RoundCallButton;

// "mm:ss" with the minutes counting on past 99.
QString fmtTalkTime(int seconds);
// What the call is doing now, as the screen words it.
QString callStatusText(const CallSession &session);

class LiveCallScreen : public QDialog {
    Q_OBJECT
public:
    LiveCallScreen(CallSession *session, QString initial, QColor color, std::optional<QString> avatarUrl,
                   QWidget *parent = nullptr);
    ~LiveCallScreen() override;

    // Tests read what is shown.
    QString statusText() const;
    bool showsRemoteVideo() const;
    bool showsOwnPreview() const;
    QAbstractButton *micButton() const;
    QAbstractButton *camButton() const;
    QAbstractButton *hangUpButton() const;
    QAbstractButton *devicesButton() const;
    QualityMark *qualityMark() const { return m_quality; }

    void reject() override; // the system's back or escape does not end a call

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void sessionChanged();
    void follow(VideoFrameSink *sink, QPointer<VideoFrameSink> &slot);
    void layoutControls();
    void scheduleClose();
    void openDeviceMenu();

    QPointer<CallSession> m_session;
    QString m_initial;
    QColor m_color;
    std::optional<QString> m_avatarUrl;
    bool m_closeScheduled = false;
    QPointer<VideoFrameSink> m_local, m_remote;
    RoundCallButton *m_mic = nullptr;
    RoundCallButton *m_cam = nullptr;
    RoundCallButton *m_hangUp = nullptr;
    RoundCallButton *m_devices = nullptr;
    QLabel *m_noiseMark = nullptr;
    QualityMark *m_quality = nullptr;
};

} // namespace mw
