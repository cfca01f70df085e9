#pragma once

// What the settings page offers for audio and video: choosing the microphone, output and
// camera, forgetting saved devices that are gone, and the relay test.

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class QDialog;

namespace mw {

class HomeState;

// "mic", "speaker" or "cam": the dialog of that kind's devices; picking one saves it.
QCoro::Task<> chooseDevice(QPointer<HomeState> home, QString kind);
// Saved devices that are no longer present fall back to the system default.
QCoro::Task<> validateSavedDevices(QPointer<HomeState> home);
// Asks the relay service and shows its sentence.
QCoro::Task<> testTurnFlow(QPointer<HomeState> home);

// The label that stands for the system's default device of a kind.
QString defaultDeviceLabel(const QString &kind);
// The open device dialog (tests).
QDialog *openDeviceDialog();

} // namespace mw
