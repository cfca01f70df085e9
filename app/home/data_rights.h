#pragma once

// The person's rights over their data, from the settings page: how much of the
// attachment quota they use, a copy of their data as a JSON file in the
// download folder, and the removal of the account.

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace mw {

class HomeState;

// "Espaço de anexos": the used part of the quota.
QCoro::Task<> storageFlow(QPointer<HomeState> state);
// Writes the export into the download folder, then offers to show it in its folder.
QCoro::Task<> exportDataFlow(QPointer<HomeState> state);
// Checks, confirms and removes the account, then signs out.
QCoro::Task<> deleteAccountFlow(QPointer<HomeState> state);
// When the current terms are not recorded as accepted: "Li e aceito" records them, any other
// ending signs out.
QCoro::Task<> checkLegal(QPointer<HomeState> state);

// "murmelwick-meus-dados-YYYYMMDD-HHMM.json" for a local time.
QString exportFileName(const QDateTime &localTime);
// The deletion's confirmation word, as typed: only "EXCLUIR" with blanks around it.
bool confirmsDeletion(const QString &typed);

} // namespace mw
