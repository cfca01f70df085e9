// Data rights and verification requests, driven as the person would from the
// settings page, against the local stack: the export file against the
// account, the removal with its confirmation word and what it leaves behind,
// the request form's refusals, and an operator's decision announced once.
// The company-number check and the form's order run without a stack.

#include "../backend_it/it_support.h"

#include "backend/backend.h"
#include "calls/home_calls.h"
#include "entry/auth_pages.h"
#include "home/data_rights.h"
#include "home/home.h"
#include "home/home_state.h"
#include "home/verification.h"
#include "shell/app_prefs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }

using namespace mw;
using gwtest::run;

namespace {

QString g_shots;

bool waitUntil(const std::function<bool()> &done, const char *what, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QDialog *openDialog(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return static_cast<QDialog *>(w);
    return nullptr;
}

template <typename T> T *child(QWidget *in, const char *name)
{
    T *w = in ? in->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(w) << "no " << name;
    return w;
}

void click(QWidget *in, const char *name)
{
    if (auto *b = child<QAbstractButton>(in, name))
        QTest::mouseClick(b, Qt::LeftButton);
}

void shoot(QWidget *w, const QString &name)
{
    if (w)
        w->grab().save(QDir(g_shots).filePath(name + QStringLiteral(".png")));
}

struct Me {
    QString id, username, email, password;
};

// A new person signed in on the program's own gateway.
Me signUpMe(const QString &name)
{
    const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    Me me;
    me.username = QStringLiteral("dr") + tag;
    me.email = me.username + QStringLiteral("@example.test");
    me.password = QStringLiteral("Senha-forte-") + tag;
    EXPECT_TRUE(run(Backend::client().signUp(name, me.email, me.password, me.username)));
    me.id = Backend::userId().value_or(QString());
    return me;
}

struct Screen {
    Home home;
    HomeState *s = nullptr;
    explicit Screen(const QString &me) : home(me, false, nullptr)
    {
        home.resize(1280, 760);
        home.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&home));
        s = home.state();
    }
    QString toast() const
    {
        auto *l = home.findChild<QLabel *>(QStringLiteral("toastText"));
        return l && l->isVisible() ? l->text() : QString();
    }
    void openSettings()
    {
        auto *row = home.findChild<QWidget *>(QStringLiteral("sectionConfiguracoes"));
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    }
};

QStringList storedUnder(const QString &id)
{
    QStringList found;
    QDirIterator it(QDir(qEnvironmentVariable("MW_STACK_DIR")).filePath(QStringLiteral("server/storage")),
                    QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(id))
            found << path;
    }
    return found;
}

} // namespace

TEST(CompanyNumber, BothFormsAndTheirChecks)
{
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"00.000.000/0001-91", true}, // the field's hint
        {"00.000.000/0001-92", false}, // last digit changed
        {"12ABC34501DE35", true},
        {"12abc34501de35", true}, // letters in either case
        {"12.ABC.345/01DE-35", true}, // punctuation ignored
        {"12 ABC 345 01DE 35", true},
        {"00000000000000", false}, // all one character
        {"12ABC34501DE3A", false}, // a letter in a check position
        {"12ABC34501D35", false}, // thirteen
        {"112ABC34501DE35", false}, // fifteen
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidCnpj(QString::fromLatin1(c.text)), c.valid) << c.text;
}

TEST(VerificationFormChecks, InTheirOrder)
{
    VerificationForm ok;
    ok.name = QStringLiteral("Ana Dias");
    ok.description = QStringLiteral("Sou jornalista e escrevo sobre tecnologia.");
    ok.links = QStringList{QString(), QString(), QString()};
    ok.declared = true;
    EXPECT_EQ(verificationFormError(ok), std::nullopt) << "three empty links are fine";
    const struct {
        std::function<void(VerificationForm &)> change;
        const char *error;
    } cases[] = {
        {[](VerificationForm &f) {
             f.name = QStringLiteral(" Al ");
             f.description.clear();
         },
         "Informe o nome (mínimo 3 letras)."},
        {[](VerificationForm &f) {
             f.kind = QStringLiteral("company");
             f.companyId = QStringLiteral("00.000.000/0001-92");
             f.description.clear();
         },
         "CNPJ inválido. Confira os 14 caracteres."},
        {[](VerificationForm &f) {
             f.description = QString(19, u'x');
             f.declared = false;
         },
         "Conte um pouco mais na descrição (mínimo 20 caracteres)."},
        {[](VerificationForm &f) {
             f.links[1] = QStringLiteral("http://ana.dev");
             f.declared = false;
         },
         "Os links precisam começar com https://"},
        {[](VerificationForm &f) { f.links[0] = QStringLiteral("https://ana dias.dev"); },
         "Os links precisam começar com https://"},
        {[](VerificationForm &f) { f.declared = false; }, "Marque a declaração para continuar."},
    };
    for (const auto &c : cases) {
        VerificationForm f = ok;
        c.change(f);
        EXPECT_EQ(verificationFormError(f).value_or(QString()), QString::fromUtf8(c.error));
    }
    VerificationForm company = ok;
    company.kind = QStringLiteral("company");
    company.companyId = QStringLiteral("12.abc.345/01de-35");
    company.links[2] = QStringLiteral("HTTPS://Exemplo.org");
    EXPECT_EQ(verificationFormError(company), std::nullopt);
}

TEST(DataRightsOnStack, ExportThenRemovalWithItsConfirmations)
{
    GW_NEED_STACK();
    const Me me = signUpMe(QStringLiteral("Dora Reis"));
    gwtest::Person bia = gwtest::makePerson(QStringLiteral("dr"));
    ASSERT_EQ(run(Backend::client().sendRequest(bia.username)), QStringLiteral("sent"));
    QString request;
    for (const auto &c : run(bia->myContacts()))
        if (c.userId == me.id)
            request = c.contactId;
    run(bia->acceptRequest(request));
    const QString dm = run(Backend::openDirect(bia.id));
    run(Backend::sendMessage({}, QStringLiteral("minha mensagem"), dm, false, Backend::newId()));
    run(bia->sendMessage({}, QStringLiteral("mensagem da Bia"), dm, false, Backend::newId()));
    run(Backend::createGroup(QStringLiteral("Só um"), {bia.id}));

    Screen sc(me.id);
    HomeState *s = sc.s;
    ASSERT_TRUE(waitUntil([&] { return s->groups.size() == 1 && s->myUsername == me.username; }, "the account load"));
    sc.openSettings();

    // Storage: nothing sent yet.
    click(&sc.home, "storageButton");
    QDialog *d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("storageDialog")); }, "the storage dialog"));
    EXPECT_EQ(child<QLabel>(d, "storageUsed")->text(), QStringLiteral("0 B de 1.00 GB usados"));
    EXPECT_EQ(child<QProgressBar>(d, "storageBar")->value(), 0);
    shoot(d, QStringLiteral("storage_dialog"));
    QTest::keyClick(d, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !openDialog("storageDialog"); }, "Escape to close it"));

    // Export: the file in the download folder holds this account and only what it sent.
    click(&sc.home, "exportButton");
    EXPECT_EQ(sc.toast(), QStringLiteral("Preparando os seus dados..."));
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("exportedDialog")); }, "the saved dialog"));
    const QString text = child<QLabel>(d, "exportedText")->text();
    ASSERT_TRUE(text.startsWith(QStringLiteral("Arquivo: ")));
    const QString path = text.mid(9, text.indexOf(u'\n') - 9);
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
                                                  .filePath(QStringLiteral("Murmelwick")));
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("murmelwick-meus-dados-")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("{\n  \"")) << "indented by two spaces";
    const QJsonObject data = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(data.value(QStringLiteral("profile")).toObject().value(QStringLiteral("username")).toString(),
              me.username);
    QStringList sent;
    for (const QJsonValue &m : data.value(QStringLiteral("messages_sent")).toArray())
        sent << m.toObject().value(QStringLiteral("body")).toString();
    EXPECT_EQ(sent, QStringList{QStringLiteral("minha mensagem")});
    EXPECT_EQ(data.value(QStringLiteral("contacts")).toArray().size(), 1);
    EXPECT_EQ(data.value(QStringLiteral("groups")).toArray().size(), 1);
    shoot(d, QStringLiteral("export_saved_dialog"));
    click(d, "exportedClose");
    ASSERT_TRUE(waitUntil([&] { return !openDialog("exportedDialog"); }, "the saved dialog to close"));

    // Removal waits for the end of a call, ringing included.
    s->incoming = std::make_shared<IncomingCall>();
    click(&sc.home, "deleteAccountButton");
    EXPECT_EQ(sc.toast(), QStringLiteral("Encerre a chamada antes de excluir a conta."));
    EXPECT_FALSE(openDialog("deleteAccountDialog"));
    s->incoming.reset();

    // Removal: the word decides, the group bullet is singular.
    click(&sc.home, "deleteAccountButton");
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("deleteAccountDialog")); }, "the removal dialog"));
    QStringList bullets;
    for (QLabel *l : d->findChildren<QLabel *>(QStringLiteral("deleteBullet")))
        bullets << l->text();
    EXPECT_EQ(bullets.value(4),
              QStringLiteral("•  você sairá de 1 grupo. Se for a única pessoa administradora, outro membro assume."));
    auto *word = child<QLineEdit>(d, "deleteWord");
    auto *confirm = child<QPushButton>(d, "deleteConfirm");
    for (const char *typed : {"excluir", "EXCLUIR.", "EXCLUI", "EX CLUIR"}) {
        word->setText(QString::fromLatin1(typed));
        EXPECT_FALSE(confirm->isEnabled()) << typed;
    }
    // The copy asked for from here comes over the dialog, which stays.
    click(d, "deleteExport");
    QDialog *saved = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (saved = openDialog("exportedDialog")); }, "the copy made from the removal dialog"));
    QTest::keyClick(saved, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !openDialog("exportedDialog"); }, "the saved dialog to close"));
    EXPECT_TRUE(openDialog("deleteAccountDialog"));
    word->clear();
    QTest::keyClicks(word, QStringLiteral("  EXCLUIR "));
    EXPECT_TRUE(confirm->isEnabled());
    shoot(d, QStringLiteral("delete_account_dialog"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !Backend::userId(); }, "the local sign-out after the removal", 30000));
    EXPECT_EQ(AuthPage::pendingNotice(), QStringLiteral("Sua conta foi excluída e os seus dados foram apagados."));

    auto again = gwtest::newClient();
    EXPECT_THROW(run(again->signIn(me.email, me.password)), AuthError);
    QDeadlineTimer deadline(20000);
    while (!storedUnder(me.id).isEmpty() && !deadline.hasExpired())
        gwtest::pump(100);
    EXPECT_EQ(storedUnder(me.id), QStringList());
    EXPECT_EQ(
        gwtest::sql(QStringLiteral("select count(*) from public.messages where sender_id = '%1' and not is_system")
                        .arg(bia.id)),
        QStringLiteral("1"))
        << "what the other person sent stays";
}

TEST(VerificationOnStack, RequestFormThenADecisionAnnouncedOnce)
{
    GW_NEED_STACK();
    const Me me = signUpMe(QStringLiteral("Eva Lima"));
    AppPrefs::resetForTesting(QString());
    Screen sc(me.id);
    HomeState *s = sc.s;
    ASSERT_TRUE(waitUntil([&] { return s->verification.has_value(); }, "the first verification load"));
    EXPECT_EQ(AppPrefs::stringOrNull(QStringLiteral("verifSeen")), std::optional<QString>(QString()))
        << "the first load stores the marker silently";

    sc.openSettings();
    click(&sc.home, "verificationButton");
    QDialog *d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("verificationDialog")); }, "the verification dialog"));
    EXPECT_EQ(child<QLabel>(d, "verificationBadgeLine")->text(),
              QStringLiteral("A sua conta ainda não é verificada. A verificação é gratuita e voluntária."));
    click(d, "verificationRequest");
    QDialog *form = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (form = openDialog("verificationRequestDialog")); }, "the request form"));
    auto *error = child<QLabel>(form, "requestError");
    auto send = [&] { click(form, "requestSend"); };
    QTest::keyClicks(child<QLineEdit>(form, "requestName"), QStringLiteral("Eva"));
    QTest::mouseClick(child<QRadioButton>(form, "requestCompany"), Qt::LeftButton);
    EXPECT_EQ(child<QLabel>(form, "requestNameLabel")->text(), QStringLiteral("Nome da instituição (nome oficial)"));
    QTest::keyClicks(child<QLineEdit>(form, "requestCnpj"), QStringLiteral("00.000.000/0001-92"));
    send();
    EXPECT_EQ(error->text(), QStringLiteral("CNPJ inválido. Confira os 14 caracteres."));
    QTest::mouseClick(child<QRadioButton>(form, "requestPerson"), Qt::LeftButton);
    EXPECT_FALSE(child<QLineEdit>(form, "requestCnpj")->isVisible());
    child<QPlainTextEdit>(form, "requestDescription")
        ->insertPlainText(QStringLiteral("Escrevo sobre ciência há dez anos."));
    QTest::keyClicks(child<QLineEdit>(form, "requestLink1"), QStringLiteral("http://eva.dev"));
    send();
    EXPECT_EQ(error->text(), QStringLiteral("Os links precisam começar com https://"));
    child<QLineEdit>(form, "requestLink1")->setText(QStringLiteral("https://eva.dev"));
    send();
    EXPECT_EQ(error->text(), QStringLiteral("Marque a declaração para continuar."));
    QTest::mouseClick(child<QCheckBox>(form, "requestDeclared"), Qt::LeftButton);
    shoot(form, QStringLiteral("verification_request_form"));
    send();
    ASSERT_TRUE(waitUntil([&] { return !openDialog("verificationRequestDialog"); }, "the form to close"));
    EXPECT_EQ(sc.toast(), QStringLiteral("Pedido enviado! Você será avisado(a) quando houver resposta."));
    ASSERT_TRUE(waitUntil(
        [&] {
            return d->findChild<QLabel *>(QStringLiteral("verificationCardLabel"))
                   && d->findChild<QLabel *>(QStringLiteral("verificationCardLabel"))->text()
                          == QStringLiteral("Pendente");
        },
        "the pending card"));
    EXPECT_EQ(
        gwtest::sql(QStringLiteral("select company_id is null from public.verification_requests where user_id = '%1'")
                        .arg(me.id)),
        QStringLiteral("t"))
        << "a person's request sends no company number, though one was typed";
    shoot(d, QStringLiteral("verification_pending_dialog"));
    click(d, "verificationClose");
    ASSERT_TRUE(waitUntil([&] { return !openDialog("verificationDialog"); }, "the dialog to close"));
    const QString requestId =
        gwtest::sql(QStringLiteral("select id from public.verification_requests where user_id = '%1'").arg(me.id));
    EXPECT_EQ(AppPrefs::stringOrNull(QStringLiteral("verifSeen")),
              std::optional<QString>(requestId + QStringLiteral(":pending")))
        << "a new request moves the marker without a notice";

    // The operators approve; the next refresh announces it, the one after says nothing.
    gwtest::sql(QStringLiteral("select public.operator_decide_verification('%1', 'approve', null, 'Tudo certo')")
                    .arg(requestId));
    const int before = s->toastSeq;
    run(s->loadVerification());
    ASSERT_EQ(s->toastSeq, before + 1);
    EXPECT_EQ(s->toasts.last().message, QStringLiteral("Seu pedido de verificação foi aprovado!"));
    EXPECT_EQ(s->toasts.last().title, QStringLiteral("Verificação"));
    EXPECT_EQ(s->myBadge, std::optional<QString>(QStringLiteral("person")));
    run(s->loadVerification());
    EXPECT_EQ(s->toastSeq, before + 1) << "announced once";

    // A new installation that finds the decision already made stays quiet.
    AppPrefs::resetForTesting(QString());
    run(s->loadVerification());
    EXPECT_EQ(s->toastSeq, before + 1);
    EXPECT_EQ(AppPrefs::stringOrNull(QStringLiteral("verifSeen")),
              std::optional<QString>(requestId + QStringLiteral(":approved")));

    // Tapping the notice's dialog shows the decision.
    verificationFlow(s);
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("verificationDialog")); }, "the dialog again"));
    EXPECT_EQ(child<QLabel>(d, "verificationCardLabel")->text(), QStringLiteral("Aprovado"));
    EXPECT_EQ(child<QLabel>(d, "verificationCardText")->text(), QStringLiteral("Tudo certo"));
    EXPECT_EQ(child<QLabel>(d, "verificationBadgeLine")->text(),
              QStringLiteral("A sua conta tem o selo de conta verificada."));
    EXPECT_FALSE(d->findChild<QPushButton *>(QStringLiteral("verificationRequest"))) << "no new request with a badge";
    shoot(d, QStringLiteral("verification_approved_dialog"));
    QTest::keyClick(d, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !openDialog("verificationDialog"); }, "Escape to close it"));
}

TEST(TermsOnStack, AskedWhenNotRecordedAndRecordedOnceAccepted)
{
    GW_NEED_STACK();
    const Me me = signUpMe(QStringLiteral("Iris Melo"));
    // An account that never accepted the current texts (its sign-up did not carry them).
    gwtest::sql(QStringLiteral("delete from public.legal_acceptances where user_id = '%1'").arg(me.id));
    gwtest::sql(
        QStringLiteral("update auth.users set raw_user_meta_data = raw_user_meta_data - 'accepted_terms_version' "
                       "where id = '%1'")
            .arg(me.id));
    run(Backend::signOut());
    run(Backend::client().signIn(me.email, me.password));
    Screen sc(me.id);
    QDialog *d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("termsDialog")); }, "the terms question"));
    EXPECT_EQ(
        child<QLabel>(d, "termsText")->text(),
        QStringLiteral("Para continuar usando o Murmelwick, leia e aceite os nossos textos. Ao aceitar, você confirma "
                       "que tem 18 anos ou mais."));
    shoot(d, QStringLiteral("terms_dialog"));
    // Reading the terms puts the question aside until the page closes.
    click(d, "termsOpenTerms");
    QWidget *page = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (page = sc.home.findChild<QWidget *>(QStringLiteral("legalPage"))) && page->isVisible(); },
        "the terms page"));
    EXPECT_FALSE(d->isVisible());
    delete page;
    ASSERT_TRUE(waitUntil([&] { return d->isVisible(); }, "the question back"));
    click(d, "termsAccept");
    ASSERT_TRUE(waitUntil(
        [&] {
            return gwtest::sql(
                       QStringLiteral("select count(*) from public.legal_acceptances where user_id = '%1'").arg(me.id))
                   == QLatin1String("1");
        },
        "the acceptance recorded"));
    EXPECT_TRUE(Backend::userId().has_value()) << "still signed in";
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    g_shots = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../screenshots/rights"));
    QDir().mkpath(g_shots);
    ::testing::InitGoogleTest(&argc, argv);
    if (gwtest::haveStack())
        run(Backend::init(gwtest::apiUrl(), gwtest::anonKey()));
    const int rc = RUN_ALL_TESTS();
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}
