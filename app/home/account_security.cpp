#include "home/account_security.h"
#include "home/dialog_widgets.h"

#include "backend/backend.h"
#include "home/home.h"
#include "home/choice_dialog.h"
#include "home/home_state.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <qrencode.h>

namespace mw {

namespace {

// Private-use code points passed to Theme::iconLabel(). Sessions whose platform is "windows", in
// any letter case, get kComputer; every other platform, an empty one included, gets kDevices.
constexpr char16_t kComputer = 0xE30A;
constexpr char16_t kDevices = 0xE1B1;

using dialog::button;
using dialog::label;

QLineEdit *secret(const QString &placeholder, const char *name, QWidget *parent)
{
    auto *f = new QLineEdit(parent);
    f->setObjectName(QString::fromLatin1(name));
    f->setPlaceholderText(placeholder);
    f->setAccessibleName(placeholder);
    f->setEchoMode(QLineEdit::Password);
    f->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return f;
}

class PasswordDialog : public QDialog {
public:
    explicit PasswordDialog(QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("passwordDialog"));
        setWindowTitle(QStringLiteral("Alterar senha"));
        setModal(true);
        setMinimumWidth(400);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        auto *t = label(QStringLiteral("Alterar senha"), "passwordTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        m_current = secret(QStringLiteral("Senha atual"), "currentPassword", this);
        m_current->addAction(Theme::icon(icons::lock, QColor(0x8A94A6), 18), QLineEdit::LeadingPosition)
            ->setText(QStringLiteral("Senha atual"));
        m_new = secret(QStringLiteral("Nova senha (mín. 8 caracteres)"), "newPassword", this);
        m_again = secret(QStringLiteral("Repita a nova senha"), "repeatPassword", this);
        connect(m_again, &QLineEdit::returnPressed, this, [this] { save(); });
        col->addWidget(m_current);
        col->addWidget(m_new);
        col->addWidget(m_again);
        m_others = new QCheckBox(QStringLiteral("Sair dos outros dispositivos"), this);
        m_others->setObjectName(QStringLiteral("signOutOthers"));
        m_others->setChecked(true);
        col->addWidget(m_others);
        m_error = label(QString(), "passwordError", this);
        m_error->setWordWrap(true);
        m_error->setStyleSheet(QStringLiteral("color: #E5484D;"));
        m_error->hide();
        col->addWidget(m_error);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        m_cancel = button(QStringLiteral("Cancelar"), "passwordCancel", "text", this);
        m_save = button(QStringLiteral("Alterar senha"), "passwordSave", "filled", this);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_save, &QPushButton::clicked, this, [this] { save(); });
        row->addWidget(m_cancel);
        row->addWidget(m_save);
        col->addLayout(row);
        m_current->setFocus();
    }
    bool changed = false;

protected:
    void reject() override
    {
        if (!m_busy)
            QDialog::reject();
    }

private:
    void showError(const QString &text)
    {
        m_error->setText(text);
        m_error->setVisible(!text.isEmpty());
    }
    void setBusy(bool busy)
    {
        m_busy = busy;
        for (QWidget *w :
             {static_cast<QWidget *>(m_current), static_cast<QWidget *>(m_new), static_cast<QWidget *>(m_again),
              static_cast<QWidget *>(m_others), static_cast<QWidget *>(m_cancel), static_cast<QWidget *>(m_save)})
            w->setEnabled(!busy);
        m_save->setText(busy ? QStringLiteral("…") : QStringLiteral("Alterar senha"));
    }

    // The checks run in field order and stop at the first failure, so one message shows at a time
    // and nothing is sent until all pass. The button and the Enter key both start this coroutine,
    // and m_busy turns a second start into a no-op.
    QCoro::Task<> save()
    {
        if (m_busy)
            co_return;
        // Passwords are used exactly as typed.
        const QString current = m_current->text();
        const QString next = m_new->text();
        if (current.isEmpty()) {
            showError(QStringLiteral("Digite a sua senha atual."));
            co_return;
        }
        // Seven characters are refused and eight pass. The same limit is written in the field's
        // placeholder and in the message, so the three have to change together.
        if (next.size() < 8) {
            showError(QStringLiteral("A nova senha precisa ter pelo menos 8 caracteres."));
            co_return;
        }
        if (m_again->text() != next) {
            showError(QStringLiteral("As senhas novas não são iguais."));
            co_return;
        }
        if (next == current) {
            showError(QStringLiteral("A nova senha precisa ser diferente da atual."));
            co_return;
        }
        const bool others = m_others->isChecked();
        setBusy(true);
        showError(QString());
        // The dialog is a child of the screen and may be destroyed during the request. Members may
        // be touched after the co_await only once self is known to be non-null, in the catch block
        // as well.
        QPointer<PasswordDialog> self(this);
        try {
            co_await Backend::changePassword(current, next, others);
            if (!self)
                co_return;
            // Set before accept(), because accept() emits finished() and the waiting flow then
            // reads it.
            changed = true;
            m_busy = false;
            accept();
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            // Enables the fields again with their text intact, ready for another try.
            setBusy(false);
            showError(Backend::friendlyError(e));
        }
    }

    QLineEdit *m_current, *m_new, *m_again;
    QCheckBox *m_others;
    QLabel *m_error;
    QPushButton *m_cancel, *m_save;
    bool m_busy = false;
};

// One card per session, rebuilt when the list changes (a handful of rows).
class DevicesDialog : public QDialog {
public:
    DevicesDialog(HomeState *state, QList<DeviceSession> sessions, QWidget *parent)
        : QDialog(parent), m_state(state), m_sessions(std::move(sessions))
    {
        setObjectName(QStringLiteral("devicesDialog"));
        setWindowTitle(QStringLiteral("Dispositivos e sessões"));
        setMinimumWidth(480);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        auto *t = label(QStringLiteral("Dispositivos e sessões"), "devicesTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        auto *intro =
            label(QStringLiteral("Estes são os lugares onde a sua conta está conectada. Se algum não for seu, "
                                 "desconecte e troque a sua senha."),
                  "devicesIntro", this);
        intro->setWordWrap(true);
        intro->setProperty("mwRole", "muted");
        col->addWidget(intro);
        m_cards = new QVBoxLayout;
        col->addLayout(m_cards);
        auto *row = new QHBoxLayout;
        m_others = button(QStringLiteral("Sair de todos os outros"), "devicesOthers", "text", this);
        connect(m_others, &QPushButton::clicked, this, [this] { others(); });
        row->addWidget(m_others);
        row->addStretch(1);
        auto *close = button(QStringLiteral("Fechar"), "devicesClose", "filled", this);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(close);
        col->addLayout(row);
        redraw();
    }

private:
    void redraw()
    {
        while (QLayoutItem *item = m_cards->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        bool anyOther = false;
        for (const DeviceSession &d : m_sessions) {
            anyOther = anyOther || !d.isCurrent;
            auto *card = new QWidget(this);
            card->setObjectName(QStringLiteral("deviceCard"));
            Theme::setRole(card, "card");
            if (d.isCurrent)
                card->setStyleSheet(QStringLiteral("QWidget#deviceCard { border: 1px solid %1; border-radius: 12px; }")
                                        .arg(m_state->accent.name()));
            auto *r = new QHBoxLayout(card);
            r->setContentsMargins(14, 10, 14, 10);
            auto *icon = Theme::iconLabel(d.platform.toLower() == QLatin1String("windows") ? kComputer : kDevices, 26,
                                          d.isCurrent ? m_state->accent : m_state->muted(), card);
            r->addWidget(icon);
            auto *texts = new QVBoxLayout;
            auto *name = label(d.deviceName, "deviceName", card);
            name->setFont(Theme::font(14, QFont::Bold));
            texts->addWidget(name);
            QStringList parts;
            if (!d.platform.isEmpty())
                parts << d.platform;
            if (!d.appVersion.isEmpty())
                parts << QStringLiteral("v") + d.appVersion;
            parts << (d.isCurrent ? QStringLiteral("ativo agora") : agoText(d.lastSeen));
            auto *line = label(parts.join(QStringLiteral(" • ")), "deviceLine", card);
            line->setProperty("mwRole", "muted");
            texts->addWidget(line);
            r->addLayout(texts, 1);
            if (d.isCurrent) {
                auto *pill = label(QStringLiteral("Este dispositivo"), "deviceCurrent", card);
                pill->setStyleSheet(
                    QStringLiteral("background: %1; color: white; border-radius: 10px; padding: 3px 10px;")
                        .arg(m_state->accent.name()));
                r->addWidget(pill);
            } else {
                auto *revokeButton = button(QStringLiteral("Desconectar"), "deviceRevoke", "text", card);
                revokeButton->setEnabled(!m_revoking.contains(d.sessionId));
                const QString id = d.sessionId;
                connect(revokeButton, &QPushButton::clicked, this, [this, id] { revoke(id); });
                r->addWidget(revokeButton);
            }
            m_cards->addWidget(card);
        }
        if (m_sessions.isEmpty())
            m_cards->addWidget(label(QStringLiteral("Nenhum dispositivo encontrado."), "devicesNone", this));
        m_others->setVisible(anyOther);
        m_others->setEnabled(!m_busy);
        adjustSize();
    }

    // Replaces m_sessions but does not redraw; revoke() and others() do that once they have also
    // cleared their busy marks. On failure it shows a toast, keeps the old list and throws nothing
    // to its caller.
    QCoro::Task<> reload()
    {
        QPointer<DevicesDialog> self(this);
        try {
            QList<DeviceSession> list = co_await Backend::mySessions();
            if (self)
                m_sessions = std::move(list);
        } catch (const std::exception &e) {
            if (self && m_state)
                m_state->toast(Backend::friendlyError(e));
        }
    }

    // Ends one session. The id is taken by value, so it lives in the coroutine frame and stays
    // valid while the redraw deletes the card that supplied it and while the request is pending.
    QCoro::Task<> revoke(QString id)
    {
        QPointer<DevicesDialog> self(this);
        m_revoking.insert(id);
        redraw();
        try {
            co_await Backend::revokeSession(id);
            if (self)
                co_await reload();
        } catch (const std::exception &e) {
            if (self && m_state)
                m_state->toast(Backend::friendlyError(e));
        }
        if (!self)
            co_return;
        // Removed only after reload(), so the row cannot be clicked again while the old list is
        // still on screen. After a failed request this enables the button again.
        m_revoking.remove(id);
        redraw();
    }

    // Signs out every session but this one. Here m_busy disables only the button: unlike the other
    // two dialogs this one can be closed during a request, and the self checks then end the work
    // quietly.
    QCoro::Task<> others()
    {
        QPointer<DevicesDialog> self(this);
        m_busy = true;
        redraw();
        try {
            co_await Backend::signOutOthers();
            if (self)
                co_await reload();
            // Reached even when reload() failed, since it deals with its own error; the sign-out
            // itself has succeeded by this point.
            if (self && m_state)
                m_state->toast(QStringLiteral("Os outros dispositivos foram desconectados."));
        } catch (const std::exception &e) {
            if (self && m_state)
                m_state->toast(Backend::friendlyError(e));
        }
        if (!self)
            co_return;
        m_busy = false;
        redraw();
    }

    QPointer<HomeState> m_state;
    QList<DeviceSession> m_sessions;
    // Session ids with a request in flight. It is a set because several rows can be disconnecting
    // at once.
    QSet<QString> m_revoking;
    bool m_busy = false;
    QVBoxLayout *m_cards;
    QPushButton *m_others;
};

// The enrolment: QR code, the key to type by hand, the code field.
class MfaDialog : public QDialog {
public:
    MfaDialog(HomeState *state, MfaEnrollment enrollment, QWidget *parent)
        : QDialog(parent), m_state(state), m_enrollment(std::move(enrollment))
    {
        setObjectName(QStringLiteral("mfaDialog"));
        // The window grows with the error line; the code is never squeezed.
        setWindowTitle(QStringLiteral("Ativar verificação em duas etapas"));
        setModal(true);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(8);
        auto *t = label(QStringLiteral("Ativar verificação em duas etapas"), "mfaTitle", this);
        t->setProperty("mwRole", "subtitle");
        t->setMinimumWidth(472); // with the margins, a 520-pixel dialog
        col->addWidget(t);
        auto step = [&](const QString &text, const char *name) {
            auto *l = label(text, name, this);
            l->setWordWrap(true);
            col->addWidget(l);
            return l;
        };
        step(QStringLiteral("1. No celular, instale um app autenticador (Google Authenticator, Microsoft Authenticator "
                            "ou Authy)."),
             "mfaStep1");
        // The code beside the key, so that the dialog fits a small screen.
        auto *scanBox = new QWidget(this);
        auto *scan = new QHBoxLayout(scanBox);
        scan->setContentsMargins(0, 0, 0, 0);
        scan->setSpacing(14);
        auto *qr = label(QString(), "mfaQr", scanBox);
        qr->setPixmap(QPixmap::fromImage(qrImage(m_enrollment.uri, 4)));
        // Never squeezed by the layout: a clipped code cannot be scanned.
        qr->setStyleSheet(QStringLiteral("padding: 0; margin: 0; border: none;"));
        qr->setContentsMargins(0, 0, 0, 0);
        qr->setFixedSize(qr->pixmap().size());
        scan->addWidget(qr, 0, Qt::AlignTop);
        auto *side = new QVBoxLayout;
        side->setSpacing(8);
        auto *scanText = label(QStringLiteral("2. Escaneie este QR Code no app:"), "mfaStep2", this);
        scanText->setWordWrap(true);
        side->addWidget(scanText);
        auto *manual = label(QStringLiteral("Não consegue escanear? Digite esta chave no app:"), "mfaManual", this);
        manual->setWordWrap(true);
        manual->setProperty("mwRole", "muted");
        side->addWidget(manual);
        // Shown in groups of four to be typed by hand; the copy button copies it whole.
        QString grouped;
        for (qsizetype i = 0; i < m_enrollment.secret.size(); i += 4)
            grouped += (i ? QStringLiteral(" ") : QString()) + m_enrollment.secret.mid(i, 4);
        auto *key = label(grouped, "mfaSecret", this);
        QFont mono(QStringLiteral("Consolas"));
        mono.setStyleHint(QFont::Monospace);
        mono.setBold(true);
        mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        key->setFont(mono);
        key->setWordWrap(true);
        key->setTextInteractionFlags(Qt::TextSelectableByMouse);
        side->addWidget(key);
        auto *copy = Theme::iconButton(0xE14D, QStringLiteral("Copiar chave"), this);
        copy->setObjectName(QStringLiteral("mfaCopy"));
        connect(copy, &QToolButton::clicked, this, [this] { copySecret(); });
        side->addWidget(copy, 0, Qt::AlignLeft);
        side->addStretch(1);
        scan->addLayout(side, 1);
        // Wrapped labels beside it make the row's height a guess; the code sets the floor.
        scanBox->setMinimumHeight(qr->height());
        col->addWidget(scanBox);
        step(QStringLiteral("3. Digite o código de 6 números que o app mostra:"), "mfaStep3");
        m_code = new QLineEdit(this);
        m_code->setObjectName(QStringLiteral("mfaCode"));
        m_code->setPlaceholderText(QStringLiteral("Código de 6 números"));
        m_code->setAccessibleName(m_code->placeholderText());
        m_code->setMaxLength(6);
        m_code->setInputMethodHints(Qt::ImhDigitsOnly);
        m_code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_code));
        connect(m_code, &QLineEdit::returnPressed, this, [this] { confirm(); });
        col->addWidget(m_code);
        m_error = label(QString(), "mfaError", this);
        m_error->setWordWrap(true);
        m_error->setStyleSheet(QStringLiteral("color: #E5484D;"));
        m_error->hide();
        col->addWidget(m_error);
        auto *note = label(QStringLiteral("Guarde a chave acima em um lugar seguro. Se você perder o celular, ela é a "
                                          "forma de recuperar o acesso. Ao ativar, os outros dispositivos conectados "
                                          "serão desconectados."),
                           "mfaNote", this);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("background: rgba(255,200,87,0.18); border-radius: 8px; padding: 8px;"));
        col->addWidget(note);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        m_cancel = button(QStringLiteral("Cancelar"), "mfaCancel", "text", this);
        m_ok = button(QStringLiteral("Ativar"), "mfaConfirm", "filled", this);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_ok, &QPushButton::clicked, this, [this] { confirm(); });
        row->addWidget(m_cancel);
        row->addWidget(m_ok);
        col->addLayout(row);
        m_code->setFocus();
        // The height follows the width the wrapped lines get (a minimum-size constraint
        // ignores that, and the rows were squeezed over the code's white margin).
        col->setSizeConstraint(QLayout::SetFixedSize);
    }
    bool confirmed = false;
    const MfaEnrollment &enrollment() const { return m_enrollment; }

protected:
    void reject() override
    {
        if (!m_busy)
            QDialog::reject();
    }

private:
    void copySecret()
    {
        QClipboard *board = QGuiApplication::clipboard();
        const QString secret = m_enrollment.secret;
        board->setText(secret);
        // The key leaves the clipboard after a minute, unless something else was copied since.
        QTimer::singleShot(60000, board, [board, secret] {
            if (board->text() == secret)
                board->clear();
        });
        if (m_state)
            m_state->toast(QStringLiteral("Chave copiada."));
    }
    void setBusy(bool busy)
    {
        m_busy = busy;
        m_code->setEnabled(!busy);
        m_cancel->setEnabled(!busy);
        m_ok->setEnabled(!busy);
        m_ok->setText(busy ? QStringLiteral("…") : QStringLiteral("Ativar"));
    }
    // Showing or hiding the label changes the height the layout needs, and activate() recomputes
    // it at once so that the next line reads the new value. The window only grows: at 500 px with
    // 528 needed it becomes 528, and it stays there when the error is cleared.
    void showError(const QString &text)
    {
        m_error->setText(text);
        m_error->setVisible(!text.isEmpty());
        layout()->activate();
        resize(width(), qMax(height(), layout()->totalMinimumSize().height()));
    }
    // Length limit and validator allow at most six digits, so passing the size check means exactly
    // six. A refused code leaves the dialog open with the same enrolment, and the user can type
    // the next code without scanning again.
    QCoro::Task<> confirm()
    {
        if (m_busy)
            co_return;
        const QString code = m_code->text().trimmed();
        if (code.size() < 6) {
            showError(QStringLiteral("Digite os 6 números que aparecem no app."));
            co_return;
        }
        setBusy(true);
        showError(QString());
        QPointer<MfaDialog> self(this);
        try {
            co_await Backend::mfaConfirmEnroll(m_enrollment.factorId, code);
            if (!self)
                co_return;
            // Has to be true before accept() emits finished(), or the flow would take the
            // enrolment for abandoned.
            confirmed = true;
            m_busy = false;
            accept();
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            setBusy(false);
            showError(Backend::friendlyError(e));
        }
    }

    QPointer<HomeState> m_state;
    MfaEnrollment m_enrollment;
    QLineEdit *m_code;
    QLabel *m_error;
    QPushButton *m_cancel, *m_ok;
    bool m_busy = false;
};

} // namespace

// Draws text as a black-on-white QR code, moduleSize pixels per module, and returns a null image
// when the encoder fails. Version 0 lets the library pick the smallest symbol that fits at error
// correction level M; the final 1 keeps letter case.
QImage qrImage(const QString &text, int moduleSize)
{
    const QByteArray data = text.toUtf8();
    QRcode *code = QRcode_encodeString(data.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code)
        return {};
    // Four light modules on each side are the quiet zone scanners rely on. A symbol 21 modules
    // wide at 4 px gives (21 + 8) * 4 = 116 px a side.
    const int margin = 4;
    const int side = (code->width + 2 * margin) * moduleSize;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    // The library stores one byte per module, row by row, and its lowest bit is set for a dark
    // one; the other bits carry layout information and are masked off. Module (0, 0) at 4 px is
    // drawn at (16, 16).
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                p.fillRect((x + margin) * moduleSize, (y + margin) * moduleSize, moduleSize, moduleSize, Qt::black);
    p.end();
    QRcode_free(code);
    return image;
}

// Picks the direction from the mfaEnabled flag held in the state, without asking the server.
QCoro::Task<> mfaFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    if (state->mfaEnabled)
        co_await disableMfaFlow(state);
    else
        co_await enableMfaFlow(state);
}

// The factor exists on the server from mfaStartEnroll() on, before the user has proved anything.
// Every later exit must therefore either follow a confirmed code or call mfaCancelEnroll(), or an
// unfinished factor would stay behind.
QCoro::Task<> enableMfaFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    MfaEnrollment enrollment;
    try {
        enrollment = co_await Backend::mfaStartEnroll();
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
        co_return;
    }
    // The screen may have closed while the enrolment was being created, which leaves no parent for
    // the dialog.
    if (!state || !state->shown()) {
        Backend::mfaCancelEnroll(enrollment.factorId);
        co_return;
    }
    QPointer<MfaDialog> d = new MfaDialog(state, enrollment, state->screen());
    // open() returns at once, and the coroutine waits for finished() without a nested event loop.
    // The cast gives qCoro() the class that declares the signal.
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    // A dialog destroyed along with its parent counts as not confirmed.
    const bool confirmed = d && d->confirmed;
    if (d)
        d->deleteLater();
    if (!confirmed) {
        Backend::mfaCancelEnroll(enrollment.factorId); // it removes the unfinished factor; never fails
        co_return;
    }
    if (!state || !state->shown())
        co_return;
    // Changed only after the server confirmed the code, and before rebuild(), so that the screen
    // is drawn with the new value.
    state->mfaEnabled = true;
    state->rebuild();
    state->toast(QStringLiteral("Verificação em duas etapas ativada. Os outros dispositivos foram desconectados."));
}

QCoro::Task<> disableMfaFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    QList<Choice> choices;
    choices.append(Choice{QStringLiteral("cancel"), QStringLiteral("Cancelar"), Choice::plain});
    choices.append(Choice{QStringLiteral("confirm"), QStringLiteral("Desativar"), Choice::danger});
    const QString v = co_await askChoice(state->screen(), QStringLiteral("Desativar a verificação em duas etapas?"),
                                         QStringLiteral("Sua conta voltará a ser protegida só pela senha, o que é bem "
                                                        "menos seguro."),
                                         choices);
    // Only the "confirm" id goes on; any other answer leaves the protection as it is.
    if (v != QLatin1String("confirm") || !state)
        co_return;
    // mfaEnabled changes only when mfaDisable() returns normally. If it throws, the flag and the
    // screen keep showing the protection as active.
    try {
        co_await Backend::mfaDisable();
        if (!state || !state->shown())
            co_return;
        state->mfaEnabled = false;
        state->rebuild();
        state->toast(QStringLiteral("Verificação em duas etapas desativada."));
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
    }
}

// Each unit is cut down, not rounded: 119 seconds is 1 minute and still "ativo agora", 120 seconds
// is "há 2 min", 47 hours is "há 1 dia". Six days read "há 6 dias" and from seven on the local
// date is shown. A moment later than now gives a negative count and also reads "ativo agora".
QString agoText(const QDateTime &moment, const QDateTime &now)
{
    const QDateTime t = moment.toLocalTime();
    const qint64 seconds = t.secsTo(now);
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (minutes < 2)
        return QStringLiteral("ativo agora");
    if (minutes < 60)
        return QStringLiteral("há %1 min").arg(minutes);
    if (hours < 24)
        return QStringLiteral("há %1 h").arg(hours);
    if (days > 6)
        return t.date().toString(QStringLiteral("dd/MM/yyyy"));
    return QStringLiteral("há %1 dia%2").arg(days).arg(days == 1 ? QString() : QStringLiteral("s"));
}

// The dialog does the checking and the request, so only a success needs announcing here; errors
// have already been shown inside it.
QCoro::Task<> changePasswordFlow(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    QPointer<PasswordDialog> d = new PasswordDialog(state->screen());
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (!d)
        co_return;
    // Copied out before the dialog is handed to deleteLater(), which lets any call still running
    // inside it return first.
    const bool changed = d->changed;
    d->deleteLater();
    if (changed && state && state->shown())
        state->toast(QStringLiteral("Senha alterada com sucesso."));
}

// Loads the list before building the dialog, so a failed request gives a toast and no empty
// window. Later reloads happen inside the dialog, and nothing is read back from it when it closes.
QCoro::Task<> devicesFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    QList<DeviceSession> sessions;
    try {
        sessions = co_await Backend::mySessions();
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
        co_return;
    }
    if (!state || !state->shown())
        co_return;
    QPointer<DevicesDialog> d = new DevicesDialog(state, sessions, state->screen());
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (d)
        d->deleteLater();
}

} // namespace mw
