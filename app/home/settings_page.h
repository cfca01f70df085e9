#pragma once

// The "Configurações" page and the person's own profile: the profile editor and
// its save, signing out, the legal texts over the main screen, the microphone
// test. The page itself is HomeState::settingsPage (settings_pane.cpp).

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace mw {

class HomeState;
enum class LegalKind;

// "Meu perfil": picture, name, status and personal message; "Salvar" runs saveProfile.
QCoro::Task<> editProfile(QPointer<HomeState> state);
// `picture`: none removes the picture, a text starting with "http" keeps the current one,
// anything else is the path of the file just picked and is uploaded. Profile saves run one
// after the other, so that an older one never lands last.
QCoro::Task<> saveProfile(QPointer<HomeState> state, QString name, QString status, QString message,
                          std::optional<QString> picture);

// "Sair da conta?", then the sign-out; the gate then leaves the main screen.
QCoro::Task<> signOutFlow(QPointer<HomeState> state);

// The terms or the privacy policy as a full page over the main screen; Escape or its
// back control takes it away.
void openLegal(HomeState *state, LegalKind kind);

// The microphone test with the chosen microphone and the output volume.
void testMic(HomeState *state);

} // namespace mw
