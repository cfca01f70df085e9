// The person's own profile (editor and save), signing out, the legal pages over
// the main screen and the microphone test, opened from the settings page.

#include "home/settings_page.h"

#include "backend/backend.h"
#include "calls/mic_test_dialog.h"
#include "entry/legal_pages.h"
#include "entry/legal_texts.h"
#include "home/avatar.h"
#include "home/choice_dialog.h"
#include "home/dialog_widgets.h"
#include "home/groups_flow.h"
#include "home/home.h"
#include "home/home_state.h"
#include "presence/presence_hub.h"
#include "shell/accessibility.h"
#include "shell/desktop_service.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

constexpr int kNameMax = 40;
constexpr int kMessageMax = 140;
constexpr char16_t kPhotoCamera = 0xE412;

struct StatusEntry {
    const char *label;
    const char *value;
};
const StatusEntry kStatuses[] = {
    {"🟢 Online", "Online"},
    {"🟡 Ausente", "Ausente"},
    {"🔴 Ocupado", "Ocupado"},
    {"⚪ Invisível", "Invisível"},
};

// Profile saves of one main screen, one at a time: a second waits for the first.
class ProfileSaves : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static ProfileSaves *of(HomeState *state)
    {
        if (auto *q = state->findChild<ProfileSaves *>(QString(), Qt::FindDirectChildrenOnly))
            return q;
        return new ProfileSaves(state);
    }
    bool busy = false;
signals:
    void finished();
};

class ProfileDialog : public QDialog {
public:
    ProfileDialog(HomeState *state, QWidget *parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("profileDialog"));
        setWindowTitle(QStringLiteral("Meu perfil"));
        setModal(true);
        setMinimumWidth(440);
        m_picture = state->myAvatarUrl;
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(10);
        auto *t = dialog::label(QStringLiteral("Meu perfil"), "profileTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);

        auto *top = new QHBoxLayout;
        top->setSpacing(16);
        m_avatar = new AvatarView(84, this);
        m_avatar->setObjectName(QStringLiteral("profilePreview"));
        top->addWidget(m_avatar);
        auto *side = new QVBoxLayout;
        side->setSpacing(6);
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        m_choose = dialog::button(QString(), "profilePhoto", "outlined", this);
        m_choose->setIcon(Theme::icon(kPhotoCamera, Theme::palette().primary, 18));
        connect(m_choose, &QPushButton::clicked, this, [this] { choosePhoto(); });
        buttons->addWidget(m_choose);
        m_remove = dialog::button(QStringLiteral("Remover"), "profileRemovePhoto", "text", this);
        connect(m_remove, &QPushButton::clicked, this, [this] {
            m_picture.reset();
            m_picked.clear();
            showPicture();
        });
        buttons->addWidget(m_remove);
        buttons->addStretch(1);
        side->addLayout(buttons);
        auto *handle = dialog::label(QStringLiteral("@") + state->myUsername, "profileHandle", this);
        handle->setProperty("mwRole", "muted");
        side->addWidget(handle);
        side->addStretch(1);
        top->addLayout(side, 1);
        col->addLayout(top);

        col->addWidget(dialog::label(QStringLiteral("Nome de exibição"), "profileNameLabel", this));
        m_name = new QLineEdit(state->myName, this);
        m_name->setObjectName(QStringLiteral("profileName"));
        m_name->setAccessibleName(QStringLiteral("Nome de exibição"));
        m_name->setMaxLength(kNameMax);
        col->addWidget(m_name);

        col->addWidget(dialog::label(QStringLiteral("Presença"), "profileStatusLabel", this));
        // One of four, like radio buttons: the arrows and Space choose, the group is one tab stop.
        auto *choice = new QWidget(this);
        choice->setObjectName(QStringLiteral("profileStatus"));
        auto *statusRow = new QHBoxLayout(choice);
        statusRow->setContentsMargins(0, 0, 0, 0);
        statusRow->setSpacing(6);
        m_status = new QButtonGroup(this);
        m_status->setExclusive(true);
        const Palette &pal = Theme::palette();
        choice->setStyleSheet(
            QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 16px; min-height: 32px;"
                           " padding: 0px 12px; color: %2; }"
                           " QPushButton:checked { background: %3; color: %4; border-color: %3; }")
                .arg(Theme::css(pal.outline), Theme::css(pal.text), Theme::css(pal.primary),
                     Theme::css(pal.onPrimary)));
        for (const StatusEntry &st : kStatuses) {
            const QString value = QString::fromUtf8(st.value);
            auto *b = dialog::button(QString::fromUtf8(st.label), "profileStatusChoice", "outlined", choice);
            b->setCheckable(true);
            b->setAutoExclusive(true);
            b->setProperty("statusValue", value);
            b->setAccessibleName(value);
            a11y::setRole(b, QAccessible::RadioButton);
            b->setChecked(value == state->myStatus);
            m_status->addButton(b);
            statusRow->addWidget(b);
        }
        if (!m_status->checkedButton())
            m_status->buttons().first()->setChecked(true);
        statusRow->addStretch(1);
        col->addWidget(choice);

        col->addWidget(dialog::label(QStringLiteral("Mensagem pessoal"), "profileMessageLabel", this));
        m_message = new QPlainTextEdit(state->myMessage, this);
        m_message->setObjectName(QStringLiteral("profileMessage"));
        m_message->setAccessibleName(QStringLiteral("Mensagem pessoal"));
        m_message->setTabChangesFocus(true);
        const int line = m_message->fontMetrics().lineSpacing();
        m_message->setFixedHeight(2 * line + 38);
        // At most 140 characters, however they arrive (typed or pasted).
        connect(m_message, &QPlainTextEdit::textChanged, this, [this] {
            const QString text = m_message->toPlainText();
            if (text.size() <= kMessageMax)
                return;
            const QSignalBlocker quiet(m_message);
            m_message->setPlainText(text.left(kMessageMax));
            m_message->moveCursor(QTextCursor::End);
        });
        col->addWidget(m_message);

        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *cancel = dialog::button(QStringLiteral("Cancelar"), "profileCancel", "text", this);
        auto *save = dialog::button(QStringLiteral("Salvar"), "profileSave", "filled", this);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(save, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(cancel);
        row->addWidget(save);
        col->addLayout(row);
        showPicture();
        m_name->setFocus();
    }

    QString name() const { return m_name->text(); }
    QString message() const { return m_message->toPlainText(); }
    QString status() const { return m_status->checkedButton()->property("statusValue").toString(); }
    std::optional<QString> picture() const { return m_picked.isEmpty() ? m_picture : std::optional(m_picked); }

private:
    void showPicture()
    {
        const QString name = m_state ? m_state->myName : QString();
        const QString first = name.isEmpty() ? QStringLiteral("G") : name.left(1).toUpper();
        // A picked file is drawn from the disk; anything else only as a remote picture.
        const Picture pic = m_picked.isEmpty() ? Picture::remote(m_picture) : Picture::pickedFile(m_picked);
        m_avatar->set(first, QColor::fromRgba(0xFFB7C9E8), pic);
        const bool any = !m_picked.isEmpty() || m_picture;
        m_choose->setText(any ? QStringLiteral("Trocar foto") : QStringLiteral("Escolher foto"));
        m_remove->setVisible(any);
    }

    QCoro::Task<> choosePhoto()
    {
        QPointer<ProfileDialog> self(this);
        const std::optional<QString> path = co_await pickPhoto(m_state);
        if (!self || !path)
            co_return;
        m_picked = *path;
        showPicture();
    }

    QPointer<HomeState> m_state;
    std::optional<QString> m_picture; // the current picture's URL, none once removed
    QString m_picked; // a file just picked here
    AvatarView *m_avatar;
    QPushButton *m_choose, *m_remove;
    QLineEdit *m_name;
    QButtonGroup *m_status;
    QPlainTextEdit *m_message;
};

// Keeps a page laid over the whole main screen as the window changes size.
class Cover : public QObject {
public:
    Cover(QWidget *page, QWidget *under) : QObject(page), m_page(page)
    {
        under->installEventFilter(this);
        page->setGeometry(under->rect());
    }
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Resize && m_page)
            m_page->setGeometry(static_cast<QWidget *>(watched)->rect());
        return false;
    }

private:
    QPointer<QWidget> m_page;
};

} // namespace

QCoro::Task<> editProfile(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    QPointer<ProfileDialog> d = new ProfileDialog(state, state->screen());
    d->open();
    const int result = co_await qCoro(d.data(), &QDialog::finished);
    if (!d)
        co_return;
    // The fields are read, then the dialog and its text fields go at once.
    QString name = d->name().trimmed();
    const QString message = d->message().trimmed();
    const QString status = d->status();
    const std::optional<QString> picture = d->picture();
    d->deleteLater();
    if (!state || result != QDialog::Accepted)
        co_return;
    if (name.isEmpty())
        name = state->myName;
    saveProfile(state, name, status, message, picture);
}

QCoro::Task<> saveProfile(QPointer<HomeState> state, QString name, QString status, QString message,
                          std::optional<QString> picture)
{
    if (!state || !state->shown())
        co_return;
    if (name.size() > kNameMax) {
        state->toast(QStringLiteral("O nome pode ter no máximo 40 caracteres."));
        co_return;
    }
    if (message.size() > kMessageMax) {
        state->toast(QStringLiteral("A mensagem pessoal pode ter no máximo 140 caracteres."));
        co_return;
    }
    state->toast(QStringLiteral("Salvando perfil..."));
    QPointer<ProfileSaves> queue = ProfileSaves::of(state);
    while (queue && queue->busy)
        co_await qCoro(queue.data(), &ProfileSaves::finished);
    if (!queue || !state || !state->shown())
        co_return;
    queue->busy = true;

    const std::optional<QString> old = state->myAvatarUrl;
    bool clear = false;
    std::optional<QString> uploaded;
    QString failure;
    try {
        if (!picture) {
            clear = old.has_value();
        } else if (!picture->startsWith(QLatin1String("http")) && picture != old) {
            // Only a file picked in the editor is read from the disk; the stored value is never a path.
            uploaded = co_await Backend::uploadAvatar(*picture);
        }
        co_await Backend::updateProfile(name, message, status, uploaded, clear);
    } catch (const std::exception &e) {
        failure = Backend::friendlyError(e);
    }
    if (queue) {
        queue->busy = false;
        emit queue->finished();
    }
    if (!state || !state->shown())
        co_return;
    if (!failure.isEmpty()) {
        state->toast(QStringLiteral("Não consegui salvar: ") + failure);
        co_return;
    }
    state->myName = name;
    state->myStatus = status;
    state->myMessage = message;
    if (clear)
        state->myAvatarUrl.reset();
    else if (uploaded)
        state->myAvatarUrl = uploaded;
    state->rebuild();
    if (state->hub)
        state->hub->setMyStatus(status);
    DesktopService::instance()->setStatus(status);
    if ((clear || uploaded) && old)
        Backend::deleteAvatar(*old); // best effort, in the background
    state->toast(QStringLiteral("Perfil atualizado."));
}

QCoro::Task<> signOutFlow(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    QList<Choice> choices;
    choices.append(Choice{QStringLiteral("cancel"), QStringLiteral("Cancelar"), Choice::plain});
    choices.append(Choice{QStringLiteral("confirm"), QStringLiteral("Sair"), Choice::filled});
    const QString chosen =
        co_await askChoice(state->screen(), QStringLiteral("Sair da conta?"),
                           QStringLiteral("Você precisará entrar de novo com e-mail e senha."), choices);
    if (!state || !state->shown() || chosen != QLatin1String("confirm"))
        co_return;
    // The question's window is gone: the main window takes the keyboard back for the sign-in page.
    state->screen()->window()->activateWindow();
    try {
        co_await Backend::signOut();
        // The gate hears the change and replaces this screen.
    } catch (const std::exception &e) {
        if (state && state->shown())
            state->toast(Backend::friendlyError(e));
    }
}

void openLegal(HomeState *state, LegalKind kind)
{
    if (!state || !state->shown())
        return;
    Home *home = state->screen();
    if (auto *open = home->findChild<LegalPage *>(QString(), Qt::FindDirectChildrenOnly))
        open->deleteLater();
    auto *page = new LegalPage(kind, home);
    page->setObjectName(QStringLiteral("legalPage"));
    page->setAutoFillBackground(true);
    new Cover(page, home);
    QObject::connect(page, &LegalPage::closeRequested, page, [page, home] {
        page->hide();
        page->deleteLater();
        home->setFocus();
    });
    page->show();
    page->raise();
    page->setFocus();
}

void testMic(HomeState *state)
{
    if (!state || !state->shown())
        return;
    MediaChoice devices;
    devices.micId = state->micId.value_or(QString());
    devices.camId = state->camId.value_or(QString());
    devices.speakerId = state->speakerId.value_or(QString());
    const std::optional<QString> label = state->micId ? std::optional(state->microphone) : std::nullopt;
    auto *d = new MicTestDialog(devices, label, state->speakerVolume / 100.0, state->accent, state->screen());
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->open();
}

} // namespace mw

#include "settings_profile.moc"
