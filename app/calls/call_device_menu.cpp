#include "calls/call_device_menu.h"

#include "calls/device_settings.h"
#include "calls/media_devices.h"

#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include <exception>

namespace mw {

namespace {
constexpr int kNoticeMs = 4000;
}

QMenu *callDeviceMenu(QWidget *screen, const MediaChoice &current, bool camera,
                      std::function<void(DeviceKind, const QString &id)> apply)
{
    auto *menu = new QMenu(screen);
    menu->setObjectName(QStringLiteral("callDeviceMenu"));
    menu->setAccessibleName(QStringLiteral("Dispositivos da chamada"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    struct Section {
        DeviceKind kind;
        const char *key;
        QString title;
        QString id;
    };
    QList<Section> sections{{DeviceKind::microphone, "mic", QStringLiteral("Microfone"), current.micId},
                            {DeviceKind::speaker, "speaker", QStringLiteral("Saída de áudio"), current.speakerId}};
    if (camera)
        sections.append({DeviceKind::camera, "cam", QStringLiteral("Câmera"), current.camId});
    for (const Section &s : sections) {
        menu->addSection(s.title);
        auto *group = new QActionGroup(menu);
        QList<std::pair<QString, QString>> choices{{QString(), defaultDeviceLabel(QString::fromLatin1(s.key))}};
        for (const MediaDevice &d : listDevices(s.kind))
            choices.append({d.id, d.label.isEmpty() ? d.id : d.label});
        for (const auto &[id, label] : choices) {
            QAction *a = menu->addAction(label);
            a->setCheckable(true);
            a->setChecked(id == s.id);
            group->addAction(a);
            const DeviceKind kind = s.kind;
            const QString chosen = id;
            QObject::connect(a, &QAction::triggered, screen, [screen, apply, kind, chosen, label = label] {
                try {
                    apply(kind, chosen);
                    showCallNotice(screen, label + QStringLiteral(" em uso."));
                } catch (const std::exception &) {
                    showCallNotice(screen,
                                   QStringLiteral("Não consegui usar ") + label
                                       + QStringLiteral(". Ele está conectado e livre? O anterior continua em uso."));
                }
            });
        }
    }
    return menu;
}

void showCallNotice(QWidget *screen, const QString &text)
{
    auto *notice = screen->findChild<QLabel *>(QStringLiteral("callNotice"), Qt::FindDirectChildrenOnly);
    if (!notice) {
        notice = new QLabel(screen);
        notice->setObjectName(QStringLiteral("callNotice"));
        notice->setWordWrap(true);
        notice->setMaximumWidth(560);
        notice->setAlignment(Qt::AlignCenter);
        notice->setStyleSheet(QStringLiteral("color: white; background: rgba(0,0,0,170); border-radius: 10px; "
                                             "padding: 8px 14px;"));
        auto *timer = new QTimer(notice);
        timer->setObjectName(QStringLiteral("callNoticeTimer"));
        timer->setSingleShot(true);
        timer->setInterval(kNoticeMs);
        QObject::connect(timer, &QTimer::timeout, notice, &QWidget::hide);
    }
    notice->setText(text);
    notice->setAccessibleName(text);
    notice->adjustSize();
    notice->move((screen->width() - notice->width()) / 2, 84);
    notice->show();
    notice->raise();
    notice->findChild<QTimer *>(QStringLiteral("callNoticeTimer"))->start();
}

} // namespace mw
