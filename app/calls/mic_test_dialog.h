#pragma once

// The microphone test: five seconds recorded from the chosen microphone with a level meter,
// then played back at the user's output volume. The recording lives in a private folder
// made for the test (owner-only, under the user's runtime or temporary folder) with a random
// name; both go when the dialog closes.

#include "calls/media_engine.h"

#include <QColor>
#include <QDialog>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTemporaryDir;

typedef struct _GstElement GstElement;

namespace mw {

class MicLevelMeter;

class MicTestDialog : public QDialog {
    Q_OBJECT
public:
    enum class Phase { idle, recording, playing, done, error };

    // `micLabel` none: the system's default microphone. `volume` 0..1.
    MicTestDialog(MediaChoice devices, std::optional<QString> micLabel, double volume, QColor accent,
                  QWidget *parent = nullptr, int takeSeconds = 5);
    ~MicTestDialog() override;

    Phase phase() const { return m_phase; }
    double level() const { return m_level; }
    double peak() const { return m_peak; }
    int secondsLeft() const { return m_secondsLeft; }
    QString statusText() const;
    // The recording while it exists (tests check where it lives).
    QString recordingPath() const { return m_path; }
    QPushButton *takeButton() const { return m_take; }

    void startTake();

    struct Bus; // what GStreamer's bus threads post through

    // Closing ends a take, releases the pipelines and removes the recording and its folder.
    void done(int r) override;

private Q_SLOTS:
    void levelArrived(double peakDb) { onLevel(peakDb); }
    void eosArrived() { onEos(); }
    void errorArrived(const QString &text) { onError(text); }

private:
    void fail(const QString &text);
    void tick();
    void finishRecording();
    void startPlayback();
    void stopPipeline();
    void onLevel(double peakDb);
    void onEos();
    void onError(const QString &text);
    void refresh();
    void release();

    MediaChoice m_devices;
    std::optional<QString> m_micLabel;
    double m_volume;
    QColor m_accent;
    int m_takeSeconds;
    Phase m_phase = Phase::idle;
    double m_level = 0, m_peak = 0;
    int m_secondsLeft = 0;
    std::optional<QString> m_error;
    QString m_path;
    std::unique_ptr<QTemporaryDir> m_folder;
    GstElement *m_pipeline = nullptr;
    std::shared_ptr<Bus> m_bus;
    QTimer m_countdown;
    QLabel *m_status = nullptr;
    MicLevelMeter *m_meter = nullptr;
    QPushButton *m_take = nullptr;
};

} // namespace mw
