#include "entry/auth_pages.h"

#include "backend/backend.h"
#include "entry/auth_rules.h"
#include "ui/busy_spinner.h"
#include "entry/entry_look.h"
#include "entry/entry_widgets.h"
#include "entry/input_filters.h"
#include "entry/legal_pages.h"
#include "entry/legal_texts.h"
#include "entry/recovery_dialog.h"
#include "shell/accessibility.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace mw {

namespace {

constexpr int kCardWidth = 440;
constexpr int kCheckDelayMs = 450;
constexpr int kMainButtonHeight = 48;

// Holds a text for the next page to be built, so it must live outside any page. It is returned by
// reference so that the constructor can also empty it.
QString &pendingNoticeSlot()
{
    static QString slot;
    return slot;
}

QString passwordStyle() { return QStringLiteral("lineedit-password-character: 8226;"); }

// Qt does not apply property selectors of a style sheet again when a dynamic property changes, so
// a widget has to be polished anew after setProperty.
void repolish(QWidget *w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
}

} // namespace

void AuthPage::setPendingNotice(const QString &text) { pendingNoticeSlot() = text; }

QString AuthPage::pendingNotice() { return pendingNoticeSlot(); }

AuthPage::AuthPage(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("authPage"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(buildForm());

    m_checkTimer = new QTimer(this);
    m_checkTimer->setSingleShot(true);
    m_checkTimer->setInterval(kCheckDelayMs);
    connect(m_checkTimer, &QTimer::timeout, this, [this] { checkUsername(m_username->edit()->text()); });

    if (!pendingNoticeSlot().isEmpty()) {
        m_notice = pendingNoticeSlot();
        pendingNoticeSlot().clear();
    }
    restyle();
    connect(Theme::instance(), &Theme::changed, this, &AuthPage::restyle);
    applyMode();
    applyBusy();
    setNotice(m_notice);
}

AuthPage::~AuthPage()
{
    m_checkTimer->stop();
    // A dialog still setting the password stays to finish; an idle one goes with the page.
    if (m_recovery && !m_recovery->isBusy())
        m_recovery->reject();
}

QWidget *AuthPage::buildForm()
{
    m_backdrop = new EntryBackdrop(kCardWidth, this);
    m_backdrop->setObjectName(QStringLiteral("authBackdrop"));
    QFrame *card = m_backdrop->card();
    QVBoxLayout *lay = m_backdrop->cardLayout();

    lay->addWidget(makeEntryBrand(card));

    m_subtitle = new QLabel(card);
    m_subtitle->setObjectName(QStringLiteral("authSubtitle"));
    m_subtitle->setProperty("mwRole", "muted");
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    lay->addWidget(m_subtitle);
    lay->addSpacing(metrics::spacingXS);

    auto *selector = new QFrame(card);
    selector->setObjectName(QStringLiteral("modeSelector"));
    auto *selLay = new QHBoxLayout(selector);
    selLay->setContentsMargins(0, 0, 0, 0);
    selLay->setSpacing(0);
    // The segments are a radio group for assistive technology: "Entrar, botão de
    // opção, marcado"; the arrow keys move between them and check the next one.
    selector->setAccessibleName(QStringLiteral("Modo"));
    m_modeSignIn = new QPushButton(QStringLiteral("Entrar"), selector);
    m_modeSignIn->setObjectName(QStringLiteral("modeSignIn"));
    m_modeSignUp = new QPushButton(QStringLiteral("Criar conta"), selector);
    m_modeSignUp->setObjectName(QStringLiteral("modeSignUp"));
    m_modeGroup = new QButtonGroup(this);
    m_modeGroup->setExclusive(true);
    for (QPushButton *b : {m_modeSignIn, m_modeSignUp}) {
        b->setCheckable(true);
        b->setAutoDefault(false);
        a11y::setRole(b, QAccessible::RadioButton);
        a11y::drawsOwnFocusRing(b);
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_modeGroup->addButton(b);
        selLay->addWidget(b);
    }
    connect(m_modeSignIn, &QPushButton::clicked, this, [this] { setSignUpMode(false); });
    connect(m_modeSignUp, &QPushButton::clicked, this, [this] { setSignUpMode(true); });
    lay->addWidget(selector);

    m_noticeBanner = new EntryBanner(EntryBanner::Notice, card);
    lay->addWidget(m_noticeBanner);
    m_errorBanner = new EntryBanner(EntryBanner::Error, card);
    lay->addWidget(m_errorBanner);

    m_displayName = new EntryField(QString::fromUtf8("Nome de exibição"), card);
    m_displayName->edit()->setObjectName(QStringLiteral("displayNameEdit"));
    lay->addWidget(m_displayName);

    m_username = new EntryField(QString::fromUtf8("Nome de usuário"), card);
    m_username->edit()->setObjectName(QStringLiteral("usernameEdit"));
    m_username->edit()->setValidator(new FilterValidator(&filterUsername, m_username->edit()));
    m_username->setHelper(QString::fromUtf8("É assim que seus amigos vão te encontrar. Letras "
                                            "minúsculas, números, ponto e sublinhado."));
    m_usernameMarkBox = new QWidget;
    m_usernameMarkBox->setObjectName(QStringLiteral("usernameMarkBox"));
    m_usernameMarkBox->setFixedSize(22, 22);
    auto *markLay = new QHBoxLayout(m_usernameMarkBox);
    markLay->setContentsMargins(0, 0, 0, 0);
    m_usernameSpinner = new BusySpinner(16, m_usernameMarkBox);
    m_usernameSpinner->setObjectName(QStringLiteral("usernameSpinner"));
    m_usernameMark = new QLabel(m_usernameMarkBox);
    m_usernameMark->setObjectName(QStringLiteral("usernameMark"));
    m_usernameMark->setFont(Theme::iconFont(metrics::iconSize));
    m_usernameMark->setAlignment(Qt::AlignCenter);
    markLay->addWidget(m_usernameSpinner, 0, Qt::AlignCenter);
    markLay->addWidget(m_usernameMark, 0, Qt::AlignCenter);
    m_username->setTrailing(m_usernameMarkBox);
    connect(m_username->edit(), &QLineEdit::textChanged, this, &AuthPage::onUsernameEdited);
    lay->addWidget(m_username);

    m_email = new EntryField(QStringLiteral("E-mail"), card);
    m_email->edit()->setObjectName(QStringLiteral("emailEdit"));
    m_email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    lay->addWidget(m_email);

    m_password = new EntryField(QStringLiteral("Senha"), card);
    m_password->edit()->setObjectName(QStringLiteral("passwordEdit"));
    m_password->edit()->setEchoMode(QLineEdit::Password);
    m_password->edit()->setStyleSheet(passwordStyle());
    m_eye = Theme::iconButton(icons::visibility, QStringLiteral("Mostrar senha"), nullptr, metrics::iconSize, 32);
    m_eye->setObjectName(QStringLiteral("passwordToggle"));
    connect(m_eye, &QToolButton::clicked, this, &AuthPage::togglePassword);
    m_password->setTrailing(m_eye);
    lay->addWidget(m_password);

    m_repeat = new EntryField(QStringLiteral("Repita a senha"), card);
    m_repeat->edit()->setObjectName(QStringLiteral("repeatPasswordEdit"));
    m_repeat->edit()->setEchoMode(QLineEdit::Password);
    m_repeat->edit()->setStyleSheet(passwordStyle());
    lay->addWidget(m_repeat);

    m_termsRow = new QWidget(card);
    m_termsRow->setObjectName(QStringLiteral("termsRow"));
    auto *termsLay = new QHBoxLayout(m_termsRow);
    termsLay->setContentsMargins(0, 0, 0, 0);
    termsLay->setSpacing(metrics::spacingS);
    m_terms = new QCheckBox(m_termsRow);
    m_terms->setObjectName(QStringLiteral("termsCheck"));
    m_terms->setAccessibleName(QStringLiteral("Aceito os Termos de Uso e a Política de Privacidade"));
    connect(m_terms, &QCheckBox::toggled, this, [this](bool on) { m_acceptedTerms = on; });
    termsLay->addWidget(m_terms, 0, Qt::AlignTop);
    m_termsText = new QLabel(m_termsRow);
    m_termsText->setObjectName(QStringLiteral("termsText"));
    m_termsText->setWordWrap(true);
    m_termsText->setTextFormat(Qt::RichText);
    m_termsText->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(m_termsText, &QLabel::linkActivated, this, [this](const QString &link) {
        openLegal(link == QLatin1String("privacy") ? LegalKind::privacy : LegalKind::terms);
    });
    termsLay->addWidget(m_termsText, 1);
    lay->addWidget(m_termsRow);

    lay->addSpacing(metrics::spacingXS);
    m_submit = new QPushButton(card);
    m_submit->setObjectName(QStringLiteral("submitButton"));
    m_submit->setFixedHeight(kMainButtonHeight);
    m_submit->setCursor(Qt::PointingHandCursor);
    m_submit->setAutoDefault(false);
    m_submitSpinner = new BusySpinner(20, m_submit);
    m_submitSpinner->setObjectName(QStringLiteral("submitSpinner"));
    auto *spinLay = new QHBoxLayout(m_submit);
    spinLay->setContentsMargins(0, 0, 0, 0);
    spinLay->addWidget(m_submitSpinner, 0, Qt::AlignCenter);
    connect(m_submit, &QPushButton::clicked, this, &AuthPage::submit);
    lay->addWidget(m_submit);

    m_forgot = new QPushButton(QStringLiteral("Esqueci minha senha"), card);
    m_forgot->setObjectName(QStringLiteral("forgotButton"));
    m_forgot->setProperty("mwRole", "text");
    m_forgot->setAutoDefault(false);
    m_forgot->setCursor(Qt::PointingHandCursor);
    connect(m_forgot, &QPushButton::clicked, this, &AuthPage::openRecovery);
    lay->addWidget(m_forgot, 0, Qt::AlignHCenter);

    m_footer = new QLabel(QString::fromUtf8("Murmelwick • prévia de desenvolvimento"), card);
    m_footer->setObjectName(QStringLiteral("authFooter"));
    m_footer->setProperty("mwRole", "muted");
    m_footer->setFont(Theme::font(metrics::fontCaption));
    m_footer->setAlignment(Qt::AlignCenter);
    lay->addSpacing(metrics::spacingXS);
    lay->addWidget(m_footer);

    // Enter walks down the form; it submits from the last field of each mode.
    connect(m_displayName->edit(), &QLineEdit::returnPressed, this, [this] { m_username->edit()->setFocus(); });
    connect(m_username->edit(), &QLineEdit::returnPressed, this, [this] { m_email->edit()->setFocus(); });
    connect(m_email->edit(), &QLineEdit::returnPressed, this, [this] { m_password->edit()->setFocus(); });
    connect(m_password->edit(), &QLineEdit::returnPressed, this, [this] {
        if (m_signUpMode)
            m_repeat->edit()->setFocus();
        else
            submit();
    });
    connect(m_repeat->edit(), &QLineEdit::returnPressed, this, &AuthPage::submit);
    return m_backdrop;
}

void AuthPage::restyle()
{
    const Palette &p = Theme::palette();
    const EntryLook look = entryLook(p);
    const QString segment = QStringLiteral("QFrame#modeSelector { border: 1px solid %1; border-radius: 20px; }"
                                           "QFrame#modeSelector QPushButton { background: transparent; color: %2;"
                                           " min-height: 38px; font-weight: 600; border: 2px solid transparent; }"
                                           "QFrame#modeSelector QPushButton:checked { background: %3; color: %4; }"
                                           "QFrame#modeSelector QPushButton:disabled { color: %5; }"
                                           "QFrame#modeSelector QPushButton:focus { border: 2px solid %6; }"
                                           "QFrame#modeSelector QPushButton#modeSignIn { border-radius: 0px;"
                                           " border-top-left-radius: 19px; border-bottom-left-radius: 19px; }"
                                           "QFrame#modeSelector QPushButton#modeSignUp { border-radius: 0px;"
                                           " border-top-right-radius: 19px; border-bottom-right-radius: 19px; }");
    QColor disabledFg = p.onSurface;
    disabledFg.setAlpha(97);
    m_modeSignIn->parentWidget()->setStyleSheet(
        segment.arg(Theme::css(look.segmentBorder), Theme::css(look.onSegment), Theme::css(look.segmentSelected),
                    Theme::css(look.onSegmentSelected), Theme::css(disabledFg), Theme::css(p.inputBorderFocused)));
    styleMainButton(m_submit);
    const QString link = QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none;"
                                        " font-weight:600;\">%3</a>");
    const QString primary = Theme::css(p.primary);
    m_termsText->setText(
        QStringLiteral("Li e aceito os ") + link.arg(QStringLiteral("terms"), primary, QStringLiteral("Termos de Uso"))
        + QStringLiteral(" e a ")
        + link.arg(QStringLiteral("privacy"), primary, QString::fromUtf8("Política de Privacidade").toHtmlEscaped())
        + QString::fromUtf8(", e confirmo que tenho 18 anos ou mais."));
    m_submitSpinner->setColor(p.onPrimary);
    updateUsernameMark();
}

void AuthPage::setSignUpMode(bool signUp)
{
    // Reached by a click on the segment already chosen: it puts the focus back in the first field
    // but leaves the error and the notice standing. A real change clears both, as they belong to
    // the other mode.
    if (signUp == m_signUpMode) {
        applyMode();
        return;
    }
    m_signUpMode = signUp;
    setError({});
    setNotice({});
    applyMode();
}

void AuthPage::applyMode()
{
    const bool up = m_signUpMode;
    // The order does not matter in an exclusive group. Going to sign-up, the first call is ignored
    // because the checked button of such a group cannot be unchecked directly; checking the second
    // button then releases the first.
    m_modeSignIn->setChecked(!up);
    m_modeSignUp->setChecked(up);
    m_subtitle->setText(up ? QStringLiteral("Crie sua conta e comece a conversar.")
                           : QStringLiteral("Entre para continuar a conversa."));
    m_displayName->setVisible(up);
    m_username->setVisible(up);
    m_repeat->setVisible(up);
    m_termsRow->setVisible(up);
    m_forgot->setVisible(!up);
    m_email->setHelper(up ? QStringLiteral("Seu e-mail nunca aparece para outras pessoas.") : QString());
    m_password->setCaption(up ? QString::fromUtf8("Senha (mín. 8 caracteres)") : QStringLiteral("Senha"));
    // During a request the label stays empty for the spinner; applyBusy writes the right one when
    // the request is over. This happens when a finished sign-up switches the mode while still
    // busy.
    if (!m_busy)
        m_submit->setText(up ? QStringLiteral("Criar conta") : QStringLiteral("Entrar"));
    (up ? m_displayName : m_email)->edit()->setFocus();
}

void AuthPage::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    // The gate builds the page before it is in the window: focus the first field once it is.
    if (!m_shown) {
        // Done for the first show only, so a page that is hidden and shown again does not pull the
        // focus back to its first field.
        m_shown = true;
        (m_signUpMode ? m_displayName : m_email)->edit()->setFocus();
    }
}

void AuthPage::applyBusy()
{
    const bool on = !m_busy;
    for (EntryField *f : {m_displayName, m_username, m_email, m_password, m_repeat})
        f->edit()->setEnabled(on);
    m_modeSignIn->setEnabled(on);
    m_modeSignUp->setEnabled(on);
    m_terms->setEnabled(on);
    m_termsText->setEnabled(on);
    m_eye->setEnabled(on);
    m_forgot->setEnabled(on);
    m_submit->setEnabled(on);
    m_submit->setProperty("mwBusy", m_busy);
    repolish(m_submit);
    m_submit->setText(m_busy ? QString() : m_signUpMode ? QStringLiteral("Criar conta") : QStringLiteral("Entrar"));
    m_submitSpinner->setVisible(m_busy);
}

void AuthPage::setError(const QString &text)
{
    // The old failure was also attached to a widget as its accessible description, so it is
    // removed there too; otherwise a screen reader would go on reading it. refocusAfterError
    // attaches the new one and so has to run after this.
    if (m_described)
        m_described->setAccessibleDescription({});
    m_error = text;
    m_errorBanner->setText(text);
}

void AuthPage::setNotice(const QString &text)
{
    m_notice = text;
    m_noticeBanner->setText(text);
}

// One button governs both password fields, so the repeated password is never shown in a different
// way from the first.
void AuthPage::togglePassword()
{
    m_showPassword = !m_showPassword;
    const auto mode = m_showPassword ? QLineEdit::Normal : QLineEdit::Password;
    m_password->edit()->setEchoMode(mode);
    m_repeat->edit()->setEchoMode(mode);
    m_eye->setText(Theme::glyph(m_showPassword ? icons::visibilityOff : icons::visibility));
    const QString tip = m_showPassword ? QStringLiteral("Ocultar senha") : QStringLiteral("Mostrar senha");
    m_eye->setToolTip(tip);
    m_eye->setAccessibleName(tip);
}

void AuthPage::onUsernameEdited()
{
    // Any edit makes the earlier answer worthless, so the timer and the answer are dropped before
    // the new text is looked at. Three valid edits 100 ms apart lead to one request, 450 ms after
    // the third.
    m_checkTimer->stop();
    const QString name = m_username->edit()->text();
    m_usernameFree.reset();
    if (isValidUsername(name)) {
        // Set when the wait starts and not when the request goes out, so the spinner already turns
        // during the delay. A name that breaks the rules shows neither spinner nor icon.
        m_checkingUsername = true;
        m_checkTimer->start();
    } else {
        m_checkingUsername = false;
    }
    updateUsernameMark();
}

void AuthPage::updateUsernameMark()
{
    if (!m_usernameMark)
        return;
    const Palette &p = Theme::palette();
    m_usernameSpinner->setVisible(m_checkingUsername);
    const bool decided = !m_checkingUsername && m_usernameFree.has_value();
    m_usernameMark->setVisible(decided);
    if (decided) {
        const bool free = *m_usernameFree;
        m_usernameMark->setText(Theme::glyph(free ? icons::checkCircle : entryIcons::cancel));
        m_usernameMark->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(free ? p.success : p.error)));
        m_usernameMark->setToolTip(free ? QString::fromUtf8("Nome disponível")
                                        : QString::fromUtf8("Nome indisponível"));
    }
    m_username->setError(m_usernameFree == false ? QString::fromUtf8("Esse nome de usuário já está em uso.")
                                                 : QString());
}

// The name is taken by value because the coroutine goes on after its caller has returned, when a
// reference could point to nothing.
QCoro::Task<> AuthPage::checkUsername(QString name)
{
    QPointer<AuthPage> self(this);
    std::optional<bool> answer;
    // Without a backend the answer stays empty and the code below still runs, which turns the
    // spinner off.
    if (Backend::initialized()) {
        try {
            answer = co_await Backend::usernameAvailable(name);
        } catch (const std::exception &) {
            // Only the mark is cleared; the check runs again on submission.
        }
    }
    if (!self)
        co_return;
    // An answer for a text that is no longer in the field is stale.
    if (m_username->edit()->text() != name || m_checkTimer->isActive())
        co_return;
    m_usernameFree = answer;
    m_checkingUsername = false;
    updateUsernameMark();
}

void AuthPage::submit()
{
    // The button and the Enter key both lead here. submitTask runs without a break up to its first
    // wait and has set m_busy by then, so a second trigger during the request is ignored.
    if (m_busy)
        return;
    submitTask();
}

QCoro::Task<> AuthPage::submitTask()
{
    AuthForm form;
    form.signUp = m_signUpMode;
    form.displayName = m_displayName->edit()->text();
    form.username = m_username->edit()->text();
    form.email = m_email->edit()->text();
    form.password = m_password->edit()->text();
    form.repeatPassword = m_repeat->edit()->text();
    form.acceptedTerms = m_acceptedTerms;

    const QString invalid = validateAuthForm(form);
    if (!invalid.isEmpty()) {
        setError(invalid);
        setNotice({});
        refocusAfterError(window()->focusWidget());
        co_return;
    }
    // The controls are off while the request runs, which takes the focus from them;
    // it comes back to where the person was, with the failure as its description.
    QPointer<QWidget> before = window()->focusWidget();
    m_busy = true;
    setError({});
    setNotice({});
    applyBusy();

    QPointer<AuthPage> self(this);
    try {
        if (form.signUp) {
            const bool free = co_await Backend::usernameAvailable(form.username);
            if (!self)
                co_return;
            if (!free) {
                m_checkTimer->stop();
                m_checkingUsername = false;
                m_usernameFree = false;
                updateUsernameMark();
                setError(QString::fromUtf8("Esse nome de usuário já está em uso ou não é permitido. "
                                           "Escolha outro."));
            } else {
                const bool session =
                    co_await Backend::signUp(form.displayName, form.email, form.password, form.username);
                if (!self)
                    co_return;
                if (!session) {
                    const QString email = form.email.trimmed();
                    setSignUpMode(false);
                    setNotice(QString::fromUtf8("Conta criada! Enviamos um e-mail de confirmação para ") + email
                              + QStringLiteral(". Confirme e depois entre."));
                    emit confirmationSent(email);
                    if (!self)
                        co_return;
                }
            }
        } else {
            co_await Backend::signIn(form.email, form.password);
            if (!self)
                co_return;
        }
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        setError(Backend::friendlyError(e));
    }
    m_busy = false;
    applyBusy();
    if (!m_error.isEmpty())
        refocusAfterError(before);
}

void AuthPage::refocusAfterError(QWidget *before)
{
    // The earlier widget may have been destroyed, hidden, disabled or have been outside this page.
    // In each of these cases the first field of the current mode takes the focus instead.
    QWidget *target = before && before->isVisible() && before->isEnabled() && isAncestorOf(before)
                          ? before
                          : (m_signUpMode ? m_displayName : m_email)->edit();
    target->setFocus(Qt::OtherFocusReason);
    target->setAccessibleDescription(m_error);
    // Remembered so that the next setError can take the description off again.
    m_described = target;
}

void AuthPage::openRecovery()
{
    // A dialog that was just closed waits a moment before it goes; a new one opens meanwhile.
    if (m_busy || (m_recovery && m_recovery->isVisible()))
        return;
    // A passed code signs the person in and the gate replaces this page at once, while
    // the dialog still sets the new password: it belongs to the window, not to the page,
    // so it can finish and report a failure of that last step.
    m_recovery = new RecoveryDialog(m_email->edit()->text(), window());
    m_recovery->open();
}

void AuthPage::openLegal(LegalKind kind)
{
    // Keeps at most one legal page in the stack; choosing the other link replaces the open one.
    // The form stays underneath with its input.
    if (m_legal)
        closeLegal();
    auto *page = new LegalPage(kind, this);
    m_legal = page;
    connect(page, &LegalPage::closeRequested, this, &AuthPage::closeLegal);
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    page->setFocus();
}

void AuthPage::closeLegal()
{
    if (!m_legal)
        return;
    // The form is made current before the legal page leaves the stack, so the stack does not have
    // to pick a page itself.
    m_stack->setCurrentWidget(m_backdrop);
    m_stack->removeWidget(m_legal);
    // This usually runs inside a signal of that very page, so deleting it at once would destroy
    // the sender while it is still emitting. Removing it from the layout does not delete it.
    m_legal->deleteLater();
    m_legal = nullptr;
}

} // namespace mw
