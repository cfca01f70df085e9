// Feedback of the main screen: the transient message, the information dialog,
// in-app toasts, notifications wherever the person is looking, sound effects.

#include "home/home_state.h"

#include "feedback/native_notifier.h"
#include "feedback/sound_service.h"
#include "home/home.h"
#include "home/toast_layer.h"
#include "shell/desktop_service.h"
#include "ui/theme.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace mw {

namespace {
constexpr int kSnackMs = 4000;
constexpr int kMaxToasts = 3;
} // namespace

void HomeState::toast(const QString &text)
{
    if (!shown())
        return;
    auto &v = view;
    if (!v.snack) {
        v.snack = new QLabel(m_screen);
        v.snack->setObjectName(QStringLiteral("toastText"));
        v.snack->setWordWrap(true);
        v.snack->setMaximumWidth(560);
        v.snack->setFont(Theme::font(14));
        v.snackTimer = new QTimer(v.snack);
        v.snackTimer->setSingleShot(true);
        v.snackTimer->setInterval(kSnackMs);
        QObject::connect(v.snackTimer, &QTimer::timeout, v.snack, &QWidget::hide);
    }
    // Its colours come with the screen's style sheet (restyle), so they follow the theme.
    v.snack->setText(text);
    // A short message stays on one line; QLabel's own guess would wrap it to half its width.
    const int oneLine = v.snack->fontMetrics().horizontalAdvance(text) + 34;
    v.snack->setWordWrap(oneLine > v.snack->maximumWidth());
    if (v.snack->wordWrap())
        v.snack->resize(v.snack->maximumWidth(), v.snack->heightForWidth(v.snack->maximumWidth()));
    else
        v.snack->adjustSize();
    v.snack->move((m_screen->width() - v.snack->width()) / 2, m_screen->height() - v.snack->height() - 48);
    v.snack->show();
    v.snack->raise();
    v.snackTimer->start();
}

void HomeState::info(const QString &title, const QString &text)
{
    if (!shown())
        return;
    auto *dialog = new QDialog(m_screen);
    dialog->setObjectName(QStringLiteral("infoDialog"));
    // Each call builds its own dialog, and open() returns at once; this attribute frees the dialog
    // when it is accepted or closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto *col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 22, 24, 18);
    col->setSpacing(12);
    auto *heading = new QLabel(title, dialog);
    heading->setObjectName(QStringLiteral("infoTitle"));
    heading->setProperty("mwRole", "subtitle");
    auto *body = new QLabel(text, dialog);
    body->setObjectName(QStringLiteral("infoText"));
    body->setWordWrap(true);
    body->setMinimumWidth(340);
    col->addWidget(heading);
    col->addWidget(body);
    auto *ok = new QPushButton(QStringLiteral("Entendi"), dialog);
    ok->setObjectName(QStringLiteral("infoOk"));
    ok->setProperty("mwRole", "filled");
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    col->addWidget(ok, 0, Qt::AlignRight);
    dialog->open();
}

// Queues an in-app toast and has the layer, if there is one, sync with the list. Nothing is kept
// for later when notifications are off or the screen is not shown.
void HomeState::pushToast(const QColor &color, const QString &initial, const QString &message, const QString &title,
                          std::optional<char16_t> icon, std::function<void()> onTap)
{
    if (!notifications || !shown())
        return;
    ToastData t;
    t.id = toastSeq++;
    t.title = title;
    t.message = message;
    t.initial = initial;
    t.color = color;
    if (icon)
        t.icon = Theme::icon(*icon, Qt::white, 22);
    t.onTap = std::move(onTap);
    toasts.append(std::move(t));
    // The oldest toasts leave first: with three in the list, a fourth pushes out the one at the
    // front.
    while (toasts.size() > kMaxToasts)
        toasts.removeFirst();
    if (view.toastLayer)
        view.toastLayer->sync();
}

// Removal goes by id because positions shift as older toasts drop out; an unknown id leaves the
// list as it was.
void HomeState::removeToast(int id)
{
    toasts.removeIf([id](const ToastData &t) { return t.id == id; });
    if (view.toastLayer)
        view.toastLayer->sync();
}

QCoro::Task<> HomeState::notifyAnywhere(QColor color, QString initial, QString message, QString payload, QString title,
                                        std::optional<char16_t> icon, std::optional<quint32> nativeId,
                                        std::function<void()> onTap)
{
    if (!notifications)
        co_return;
    QPointer<HomeState> self(this);
    const bool active = co_await DesktopService::instance()->isActive();
    if (!self)
        co_return;
    // Without a notification service the in-app toast stands in.
    if (!active && NativeNotifier::instance()->ready()) {
        // One conversation keeps one notification: its id comes from the payload.
        const quint32 id = nativeId.value_or(10000 + qHash(payload) % 1000000);
        co_await NativeNotifier::instance()->show(message, id, payload, title);
        co_return;
    }
    if (shown())
        pushToast(color, initial, message, title, icon, std::move(onTap));
}

void HomeState::playSfx(Sfx effect)
{
    // Each effect depends on its own setting, and the three call effects share callSounds.
    bool allowed = false;
    switch (effect) {
    case Sfx::message: allowed = sounds; break;
    case Sfx::presence: allowed = presenceSounds; break;
    case Sfx::notification: allowed = notifications; break;
    case Sfx::callEnd:
    case Sfx::callIncoming:
    case Sfx::ringback: allowed = callSounds; break;
    }
    if (!allowed)
        return;
    // The volume is a percentage turned into a 0 to 1 gain: 40 gives 0.4, and 150 is held at 1.0.
    SoundService::instance()->play(effect, qBound(0.0, speakerVolume / 100.0, 1.0));
}

} // namespace mw
