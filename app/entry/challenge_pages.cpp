#include "entry/auth_pages.h"

#include "backend/backend.h"
#include "entry/auth_rules.h"
#include "ui/busy_spinner.h"
#include "entry/entry_look.h"
#include "entry/entry_widgets.h"
#include "entry/input_filters.h"
#include "shell/build_settings.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace mw {

namespace {

constexpr int kMfaCardWidth = 420;
constexpr int kSuspendedCardWidth = 460;
constexpr int kMainButtonHeight = 48;
constexpr int kHeroIconSize = 56;

// Icon, title and explanation at the top of a card.
void addHeader(QVBoxLayout *lay, QWidget *card, char16_t icon, QColor Palette::*iconColor, const QString &title,
               const QString &text, const QString &prefix)
{
    auto *mark = new QLabel(Theme::glyph(icon), card);
    mark->setFont(Theme::iconFont(kHeroIconSize));
    mark->setAlignment(Qt::AlignCenter);
    mark->setObjectName(prefix + QStringLiteral("Icon"));
    followTheme(mark, [mark, iconColor] {
        mark->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(Theme::css(Theme::palette().*iconColor)));
    });
    lay->addWidget(mark, 0, Qt::AlignHCenter);
    auto *t = new QLabel(title, card);
    t->setObjectName(prefix + QStringLiteral("Title"));
    t->setProperty("mwRole", "title");
    t->setAlignment(Qt::AlignCenter);
    t->setWordWrap(true);
    lay->addWidget(t);
    auto *body = new QLabel(text, card);
    body->setObjectName(prefix + QStringLiteral("Text"));
    body->setProperty("mwRole", "muted");
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    lay->addWidget(body);
}

QPushButton *mainButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    styleMainButton(b);
    b->setFixedHeight(kMainButtonHeight);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

// The code field keeps its "000000" hint in view while focused: a centred line edit
// hides the hint as soon as it has focus, and here it has focus from the start.
class CodeEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent *e) override
    {
        // The base class draws first and the hint goes on top. Without focus, or with text
        // present, the base drawing is enough, and painting the hint again would double it or
        // cover the digits.
        QLineEdit::paintEvent(e);
        if (!text().isEmpty() || !hasFocus())
            return;
        QPainter p(this);
        p.setFont(font());
        p.setPen(Theme::palette().inputHint);
        p.drawText(rect(), Qt::AlignCenter, placeholderText());
    }
};

} // namespace

// --- two-step challenge ---

MfaChallengePage::MfaChallengePage(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mfaChallengePage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *backdrop = new EntryBackdrop(kMfaCardWidth, this);
    outer->addWidget(backdrop);
    QFrame *card = backdrop->card();
    QVBoxLayout *lay = backdrop->cardLayout();

    addHeader(lay, card, icons::verifiedUser, &Palette::primary, QString::fromUtf8("Verificação em duas etapas"),
              QString::fromUtf8("Abra o app autenticador no seu celular e digite o código de 6 números "
                                "do Murmelwick."),
              QStringLiteral("mfa"));

    m_errorLabel = new QLabel(card);
    m_errorLabel->setObjectName(QStringLiteral("mfaError"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setProperty("mwRole", "error");
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->hide();
    lay->addWidget(m_errorLabel);

    m_code = new CodeEdit(card);
    m_code->setObjectName(QStringLiteral("mfaCode"));
    m_code->setPlaceholderText(QStringLiteral("000000"));
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setAccessibleName(QString::fromUtf8("Código do app autenticador"));
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->setValidator(new FilterValidator(&filterMfaCode, m_code));
    QFont codeFont = Theme::font(metrics::fontTitle + 6, QFont::DemiBold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 10);
    m_code->setFont(codeFont);
    m_code->setMinimumHeight(56);
    connect(m_code, &QLineEdit::returnPressed, this, &MfaChallengePage::verify);
    lay->addSpacing(metrics::spacingXS);
    lay->addWidget(m_code);

    m_verify = mainButton(QStringLiteral("Verificar"), card);
    m_verify->setObjectName(QStringLiteral("mfaVerify"));
    m_spinner = new BusySpinner(20, m_verify);
    followTheme(m_spinner, [s = m_spinner] { s->setColor(Theme::palette().onPrimary); });
    m_spinner->hide();
    auto *spinLay = new QHBoxLayout(m_verify);
    spinLay->setContentsMargins(0, 0, 0, 0);
    spinLay->addWidget(m_spinner, 0, Qt::AlignCenter);
    connect(m_verify, &QPushButton::clicked, this, &MfaChallengePage::verify);
    lay->addWidget(m_verify);

    m_leave = new QPushButton(QStringLiteral("Sair e usar outra conta"), card);
    m_leave->setObjectName(QStringLiteral("mfaLeave"));
    m_leave->setProperty("mwRole", "text");
    m_leave->setAutoDefault(false);
    m_leave->setCursor(Qt::PointingHandCursor);
    connect(m_leave, &QPushButton::clicked, this, &MfaChallengePage::signOut);
    lay->addWidget(m_leave, 0, Qt::AlignHCenter);

    setFocusProxy(m_code);
    m_code->setFocus();
}

MfaChallengePage::~MfaChallengePage() = default;

void MfaChallengePage::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    // Only the first show moves the focus; when the page is hidden and shown again, it stays where
    // the person left it.
    if (!m_shown) {
        m_shown = true;
        m_code->setFocus();
    }
}

void MfaChallengePage::setCompletion(std::function<QCoro::Task<>()> completion)
{
    m_completion = std::move(completion);
}

void MfaChallengePage::setError(const QString &text)
{
    m_error = text;
    m_errorLabel->setText(text);
    // An empty text hides the label, so setError({}) is how an old message is cleared.
    m_errorLabel->setVisible(!text.isEmpty());
}

void MfaChallengePage::applyBusy()
{
    // Derives the state of all controls from two flags, so it must run after either one changes.
    // m_busy locks everything; m_signingOut alone locks just the leave button.
    m_code->setEnabled(!m_busy);
    m_verify->setEnabled(!m_busy);
    m_verify->setProperty("mwBusy", m_busy);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes; unpolishing and
    // polishing makes a rule on mwBusy take effect.
    m_verify->style()->unpolish(m_verify);
    m_verify->style()->polish(m_verify);
    m_verify->setText(m_busy ? QString() : QStringLiteral("Verificar"));
    m_spinner->setVisible(m_busy);
    m_leave->setEnabled(!m_busy && !m_signingOut);
}

void MfaChallengePage::verify()
{
    // The field's Enter key and the button both arrive here. A QCoro task starts running at once,
    // so m_busy is already set when verifyTask first suspends, and a second press ends at this
    // test.
    if (m_busy)
        return;
    verifyTask();
}

QCoro::Task<> MfaChallengePage::verifyTask()
{
    // The code is a local of the coroutine, so it stays valid through the wait even if the field
    // is gone.
    const QString code = m_code->text().trimmed();
    const QString invalid = mfaCodeError(code);
    if (!invalid.isEmpty()) {
        setError(invalid);
        co_return;
    }
    // Set after the local check, so an incomplete code such as "123" shows its message without
    // locking the page or calling the backend.
    m_busy = true;
    setError({});
    applyBusy();
    // Turns null when the page is destroyed. Every resumption below tests it before using a
    // member, since this would then dangle.
    QPointer<MfaChallengePage> self(this);
    bool passedCode = false;
    try {
        co_await Backend::mfaLogin(code);
        passedCode = true;
    } catch (const std::exception &e) {
        // The catch block needs its own test because setError writes to members and to a label.
        if (!self)
            co_return;
        setError(Backend::friendlyError(e));
    }
    if (!self)
        co_return;
    if (passedCode) {
        emit passed();
        // Directly connected slots run inside the emit and may delete the page, so the pointer is
        // tested again although nothing was awaited.
        if (!self)
            co_return;
        if (m_completion) {
            // Awaits a copy held by the coroutine. If the completion is a lambda coroutine, its
            // captures live in the function object, and m_completion would be destroyed along with
            // the page while that coroutine is still suspended.
            const auto completion = m_completion;
            co_await completion();
            if (!self)
                co_return;
        }
    }
    // Reached after the completion has finished, so the page stays locked between a passed code
    // and whatever the completion does.
    m_busy = false;
    applyBusy();
    // Must follow applyBusy, because a disabled field cannot take the focus. The rejected code
    // stays in the field for correction.
    if (!passedCode)
        m_code->setFocus();
}

void MfaChallengePage::signOut()
{
    // Leaving is refused while a code is being checked, so the two requests do not overlap from
    // here.
    if (m_busy || m_signingOut)
        return;
    signOutTask();
}

QCoro::Task<> MfaChallengePage::signOutTask()
{
    m_signingOut = true;
    applyBusy();
    QPointer<MfaChallengePage> self(this);
    try {
        co_await Backend::signOut();
    } catch (const std::exception &) {
        // The page stays as it was; the person can try again.
    }
    // A successful sign-out may have removed the page by now. If it is still there, success and
    // failure alike make the leave button usable again.
    if (!self)
        co_return;
    m_signingOut = false;
    applyBusy();
}

// --- suspension ---

SuspendedPage::SuspendedPage(const QString &reason, QWidget *parent) : QWidget(parent), m_reason(reason)
{
    setObjectName(QStringLiteral("suspendedPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *backdrop = new EntryBackdrop(kSuspendedCardWidth, this);
    outer->addWidget(backdrop);
    QFrame *card = backdrop->card();
    QVBoxLayout *lay = backdrop->cardLayout();

    addHeader(lay, card, icons::block, &Palette::error, QStringLiteral("Conta suspensa"),
              QString::fromUtf8("Sua conta foi suspensa por violar os Termos de Uso, e por isso você não "
                                "consegue usar o Murmelwick agora."),
              QStringLiteral("suspended"));

    if (!reason.isEmpty()) {
        auto *box = new QFrame(card);
        box->setObjectName(QStringLiteral("suspendedReasonBox"));
        followTheme(box, [box] {
            const EntryLook look = entryLook(Theme::palette());
            box->setStyleSheet(QStringLiteral("QFrame#suspendedReasonBox { background: %1; border-radius: %2px; }"
                                              "QLabel { color: %3; }")
                                   .arg(Theme::css(look.errorFill))
                                   .arg(metrics::inputRadius)
                                   .arg(Theme::css(look.errorText)));
        });
        auto *boxLay = new QVBoxLayout(box);
        boxLay->setContentsMargins(metrics::spacingL, metrics::spacingM, metrics::spacingL, metrics::spacingM);
        auto *text = new QLabel(QStringLiteral("Motivo: ") + reason, box);
        text->setObjectName(QStringLiteral("suspendedReason"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        boxLay->addWidget(text);
        lay->addWidget(box);
    }

    auto *contact = new QLabel(QString::fromUtf8("Se você acredita que foi um engano, escreva para ")
                                   + QString::fromUtf8(build::supportEmail) + QStringLiteral("."),
                               card);
    contact->setObjectName(QStringLiteral("suspendedContact"));
    contact->setTextFormat(Qt::PlainText);
    contact->setAlignment(Qt::AlignCenter);
    contact->setWordWrap(true);
    contact->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lay->addWidget(contact);

    lay->addSpacing(metrics::spacingXS);
    m_leave = mainButton(QStringLiteral("Sair da conta"), card);
    m_leave->setObjectName(QStringLiteral("suspendedLeave"));
    connect(m_leave, &QPushButton::clicked, this, &SuspendedPage::signOut);
    lay->addWidget(m_leave);
}

SuspendedPage::~SuspendedPage() = default;

void SuspendedPage::signOut()
{
    // Stops a second sign-out while one is pending, also when the slot is called from code and not
    // through the disabled button.
    if (m_signingOut)
        return;
    signOutTask();
}

QCoro::Task<> SuspendedPage::signOutTask()
{
    m_signingOut = true;
    m_leave->setEnabled(false);
    QPointer<SuspendedPage> self(this);
    try {
        co_await Backend::signOut();
    } catch (const std::exception &) {
        // Nothing changes on screen; the button works again.
    }
    // Both outcomes continue here, because the catch swallows the failure; the button is restored
    // only if the page outlived the wait.
    if (!self)
        co_return;
    m_signingOut = false;
    m_leave->setEnabled(true);
}

} // namespace mw
