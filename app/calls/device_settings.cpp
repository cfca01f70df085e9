#include "calls/device_settings.h"
#include "calls/call_texts.h"
#include "calls/media_devices.h"

#include "backend/backend.h"
#include "home/home.h"
#include "home/home_state.h"

#include <QButtonGroup>
#include <QDialog>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

// Becomes null by itself once the dialog is deleted.
QPointer<QDialog> g_open;

// Any kind other than "speaker" or "cam" counts as the microphone. slotOf(), titleOf() and
// defaultDeviceLabel() fall back the same way and must stay in step.
DeviceKind kindOf(const QString &kind)
{
    return kind == QLatin1String("speaker") ? DeviceKind::speaker
           : kind == QLatin1String("cam")   ? DeviceKind::camera
                                            : DeviceKind::microphone;
}

// Points into a HomeState, so it must not be used after a wait without checking that the object
// still exists.
struct Slot {
    std::optional<QString> *id;
    QString *label;
};

Slot slotOf(HomeState &home, const QString &kind)
{
    if (kind == QLatin1String("speaker"))
        return {&home.speakerId, &home.speaker};
    if (kind == QLatin1String("cam"))
        return {&home.camId, &home.camera};
    return {&home.micId, &home.microphone};
}

QString titleOf(const QString &kind)
{
    if (kind == QLatin1String("speaker"))
        return QStringLiteral("Saída de áudio");
    if (kind == QLatin1String("cam"))
        return QStringLiteral("Câmera");
    return QStringLiteral("Microfone");
}

} // namespace

QString defaultDeviceLabel(const QString &kind)
{
    if (kind == QLatin1String("speaker"))
        return QStringLiteral("Saída padrão do %1").arg(osName());
    if (kind == QLatin1String("cam"))
        return QStringLiteral("Câmera padrão do %1").arg(osName());
    return QStringLiteral("Microfone padrão do %1").arg(osName());
}

QDialog *openDeviceDialog() { return g_open; }

QCoro::Task<> chooseDevice(QPointer<HomeState> home, QString kind)
{
    if (!home)
        co_return;
    const QList<MediaDevice> devices = listDevices(kindOf(kind));
    const Slot slot = slotOf(*home, kind);
    auto *dialog = new QDialog(home->screen()); // deleted once its answer is read
    dialog->setWindowTitle(titleOf(kind));
    auto *col = new QVBoxLayout(dialog);
    auto *title = new QLabel(titleOf(kind), dialog);
    title->setObjectName(QStringLiteral("deviceTitle"));
    col->addWidget(title);
    auto *group = new QButtonGroup(dialog);
    QList<std::pair<QString, QString>> choices{{QString(), defaultDeviceLabel(kind)}};
    for (const MediaDevice &d : devices)
        choices.append({d.id, d.label.isEmpty() ? d.id : d.label});
    const QString current = slot.id->value_or(QString());
    for (int i = 0; i < choices.size(); ++i) {
        auto *radio = new QRadioButton(choices[i].second, dialog);
        radio->setChecked(choices[i].first == current);
        group->addButton(radio, i);
        col->addWidget(radio);
        if (i == 0 && devices.isEmpty()) {
            auto *none =
                new QLabel(QStringLiteral("Nenhum dispositivo encontrado. Verifique se está conectado."), dialog);
            none->setObjectName(QStringLiteral("noDevices"));
            col->addWidget(none);
        }
    }
    int picked = -1;
    QObject::connect(group, &QButtonGroup::idClicked, dialog, [dialog, &picked](int id) {
        picked = id;
        dialog->done(QDialog::Accepted);
    });
    g_open = dialog;
    dialog->open();
    QPointer<QDialog> guard(dialog);
    co_await qCoro(dialog, &QDialog::finished);
    if (guard)
        guard->deleteLater();
    if (!home || picked < 0 || picked >= choices.size())
        co_return;
    const Slot after = slotOf(*home, kind);
    if (choices[picked].first.isEmpty()) {
        *after.id = std::nullopt;
        *after.label = defaultDeviceLabel(kind);
    } else {
        *after.id = choices[picked].first;
        *after.label = choices[picked].second;
    }
    home->rebuild(); // saves the preferences
    home->toast(*after.label + QStringLiteral(" selecionado(a). Vale para as próximas chamadas e testes."));
}

QCoro::Task<> validateSavedDevices(QPointer<HomeState> home)
{
    // With no saved id at all, the devices need not be listed.
    if (!home || (!home->micId && !home->speakerId && !home->camId))
        co_return;
    bool changed = false;
    for (const QString kind : {QStringLiteral("mic"), QStringLiteral("speaker"), QStringLiteral("cam")}) {
        const Slot slot = slotOf(*home, kind);
        if (!*slot.id)
            continue;
        bool present = false;
        for (const MediaDevice &d : listDevices(kindOf(kind)))
            present = present || d.id == **slot.id;
        if (!present) {
            *slot.id = std::nullopt;
            *slot.label = defaultDeviceLabel(kind);
            changed = true;
        }
    }
    // One rebuild covers all the kinds that were reset.
    if (changed)
        home->rebuild();
}

QCoro::Task<> testTurnFlow(QPointer<HomeState> home)
{
    if (!home)
        co_return;
    home->toast(QStringLiteral("Testando o servidor de chamadas..."));
    const QString text = co_await Backend::turnDiagnostic();
    // The answer can arrive late, so the box opens only if the home screen still exists and is
    // shown.
    if (home && home->shown())
        home->info(QStringLiteral("Servidor de chamadas"), text);
}

} // namespace mw
