#pragma once

// Groups around the chats: creating one with members, the menu of an open
// group, its information dialog with the administrators' actions (rename,
// description, picture, add, promote, demote, remove), leaving, and the
// picture chooser. The backend enforces the rules; its refusals are shown as
// sentences inside the dialogs.

#include "home/contact.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QFileInfo;

namespace mw {

class HomeState;

// Why a chosen file cannot be a picture (the toast), or none when it can.
std::optional<QString> photoRefusal(const QFileInfo &file);
// The system file chooser for one image; none when nothing usable was chosen.
QCoro::Task<std::optional<QString>> pickPhoto(QPointer<HomeState> state);

QCoro::Task<> createGroupFlow(QPointer<HomeState> state);
QCoro::Task<> ensureMembers(QPointer<HomeState> state, ContactPtr group, bool force = false);
QCoro::Task<> groupMenu(QPointer<HomeState> state, ContactPtr group);
QCoro::Task<> groupInfoFlow(QPointer<HomeState> state, ContactPtr group);
QCoro::Task<> leaveGroupFlow(QPointer<HomeState> state, ContactPtr group);

} // namespace mw
