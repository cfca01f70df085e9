#pragma once

// The camera preview of the settings: the chosen camera, mirrored, full screen, with a
// switch for it and a way out; when the camera cannot start, why and a way to try again.

#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

class QAbstractButton;
class QLabel;
class QWidget;

namespace mw {

class CameraPreview;
class HomeState;
class RoundCallButton;

// The sentence for a preview that could not start.
QString previewFailureText(const QString &failure);

class CallScreen : public QDialog {
    Q_OBJECT
public:
    CallScreen(QString camId, QString speakerId, QColor avatarColor, QWidget *parent = nullptr);
    ~CallScreen() override;

    // What is shown (tests).
    QString statusText() const;
    std::optional<QString> error() const { return m_error; }
    bool showsPicture() const;
    QAbstractButton *camButton() const;
    QAbstractButton *closeButton() const;
    QAbstractButton *retryButton() const; // on the failure panel

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void done(int r) override;

private:
    void start();
    void release();
    void refresh();

    QString m_camId, m_speakerId;
    QColor m_color;
    bool m_starting = true;
    bool m_camOn = true;
    std::optional<QString> m_error;
    CameraPreview *m_preview = nullptr;
    RoundCallButton *m_cam = nullptr;
    RoundCallButton *m_close = nullptr;
    QWidget *m_panel = nullptr;
    QLabel *m_panelText = nullptr;
    QAbstractButton *m_retry = nullptr;
};

// Opens the preview full screen over the main window.
void openCall(QPointer<HomeState> home);

} // namespace mw
