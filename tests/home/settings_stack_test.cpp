// The settings page and the own profile against the local stack, driven as a
// person would: the signed-in person uses the program's own gateway and
// screen, a contact is a second gateway client. Asserted is what the person
// (or the contact) sees, and when the preferences file is written, watched
// from outside through the file system. Screenshots of the page, light and
// dark, go under the build folder. Skips when no stack is configured.

#include "../backend_it/it_support.h"

#include "backend/backend.h"
#include "home/avatar.h"
#include "home/contacts_page.h"
#include "home/home.h"
#include "home/home_state.h"
#include "shell/app_prefs.h"
#include "shell/desktop_service.h"
#include "ui/badge_paint.h"
#include "ui/settings_row.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }

using namespace mw;
using gwtest::run;

namespace {

QString g_me;
QString g_username;
QTemporaryDir *g_files = nullptr;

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

// `still` keeps holding for the whole of `ms` (for something that must not happen).
bool holdsFor(const std::function<bool()> &still, const char *what, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (!still()) {
            ADD_FAILURE() << "no longer true: " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void shoot(QWidget *w, const QString &file)
{
    const QString dir =
        qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/settings");
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    w->grab().save(dir + u'/' + file);
}

// Completed writes of one file, as the file system reports them: the finished
// file appears under its name, renamed over the old one or linked in anew.
class FileWrites {
public:
    explicit FileWrites(const QString &path) : m_name(QFileInfo(path).fileName().toUtf8())
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(), IN_MOVED_TO | IN_CREATE);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    }
    ~FileWrites() { ::close(m_fd); }
    int count() const { return m_count; }
    // Time of the last write, from `clock`.
    qint64 lastAt() const { return m_lastAt; }
    QElapsedTimer clock;

private:
    void drain()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                if (e->len && QByteArray(e->name) == m_name) {
                    ++m_count;
                    m_lastAt = clock.isValid() ? clock.elapsed() : -1;
                }
                at += ssize_t(sizeof(inotify_event)) + e->len;
            }
        }
    }
    QByteArray m_name;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_count = 0;
    qint64 m_lastAt = -1;
};

QJsonObject settingsFile()
{
    QFile f(AppPrefs::path());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

gwtest::Person contactNamed(const QString &name)
{
    gwtest::Person p;
    p.client = gwtest::newClient();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    p.username = QStringLiteral("st") + tag;
    p.displayName = name;
    p.email = p.username + QStringLiteral("@example.test");
    p.password = QStringLiteral("Senha-forte-") + tag;
    EXPECT_TRUE(run(p.client->signUp(name, p.email, p.password, p.username)));
    p.id = p.client->userId().value_or(QString());
    EXPECT_EQ(run(Backend::client().sendRequest(p.username)), QStringLiteral("sent"));
    for (const auto &c : run(p->myContacts()))
        if (c.userId == g_me)
            run(p->acceptRequest(c.contactId));
    return p;
}

// What the contact's own program reads about the signed-in person.
std::optional<ContactEntry> meSeenBy(gwtest::Person &p)
{
    for (const auto &c : run(p->myContacts()))
        if (c.userId == g_me)
            return c;
    return std::nullopt;
}

QString solidPng(const QString &name, QRgb colour)
{
    QImage img(64, 64, QImage::Format_RGB32);
    img.fill(colour);
    const QString path = g_files->filePath(name);
    img.save(path, "PNG");
    return path;
}

QWidget *shownTopLevel(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

struct Screen {
    Home home{g_me, false, nullptr};
    HomeState *s = nullptr;
    Screen()
    {
        home.resize(1280, 800);
        home.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&home));
        s = home.state();
        waitUntil([&] { return s->myName != QStringLiteral("…"); }, "the own profile");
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
        waitUntil([&] { return page() && page()->isVisible(); }, "the settings page");
    }
    QScrollArea *page() const { return home.findChild<QScrollArea *>(QStringLiteral("settingsPage")); }
    template <typename T = SettingsRow> T *row(const char *name) const
    {
        return home.findChild<T *>(QString::fromLatin1(name));
    }
    // Scrolls the row into view and clicks it, as a person would.
    void click(QWidget *w)
    {
        page()->ensureWidgetVisible(w);
        QCoreApplication::processEvents();
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
};

TEST(SettingsOnStack, TheFileIsWrittenOnce700msAfterABurstAndOnlyWhenSomethingChanged)
{
    GW_NEED_STACK();
    FileWrites writes(AppPrefs::path());
    Screen sc;
    sc.openSettings();
    // Starting writes no snapshot (the verification load notes what it announced, on its own):
    // once that is loaded, the writes of the start go quiet.
    ASSERT_TRUE(waitUntil([&] { return sc.s->verification.has_value(); }, "the verification state"));
    QElapsedTimer quiet;
    quiet.start();
    int seen = writes.count();
    ASSERT_TRUE(waitUntil(
        [&] {
            if (writes.count() != seen) {
                seen = writes.count();
                quiet.restart();
            }
            return quiet.elapsed() >= 1500;
        },
        "1.5 s without a write after the start", 10000));
    const int before = writes.count();
    EXPECT_FALSE(settingsFile().contains(QStringLiteral("sounds"))) << "nothing of the snapshot written by starting";

    // A burst: the intensity slider moved key by key, a switch flipped on and off,
    // the message sound switched off.
    auto *slider = sc.home.findChild<QSlider *>(QStringLiteral("wallpaperSlider"));
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->value(), 42);
    EXPECT_EQ(sc.home.findChild<QLabel *>(QStringLiteral("wallpaperText"))->text(),
              QStringLiteral("Nuvens minimalistas • 42% de intensidade"));
    SettingsRow *preview = sc.row("previewSwitch");
    SettingsRow *sounds = sc.row("soundsSwitch");
    EXPECT_TRUE(sounds->isChecked());
    // The burst is driven straight, nothing else handled between its changes, so each comes well
    // inside 700 ms of the one before even on a busy machine; `lastChange` is read just before
    // the change it dates, so the write is never measured as earlier than it was.
    qint64 lastChange = -1, widestGap = 0;
    auto change = [&](auto &&act) {
        const qint64 at = writes.clock.elapsed();
        if (lastChange >= 0)
            widestGap = std::max(widestGap, at - lastChange);
        lastChange = at;
        act();
    };
    auto press = [&](QWidget *w) {
        change([&] {
            sc.page()->ensureWidgetVisible(w);
            QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        });
    };
    sc.page()->ensureWidgetVisible(slider);
    slider->setFocus();
    writes.clock.start();
    for (int i = 0; i < 10; ++i)
        change([&] { QTest::keyClick(slider, Qt::Key_Right); });
    press(preview);
    press(preview);
    press(sounds);
    ASSERT_LT(widestGap, 700) << "the burst's changes within 700 ms of each other";
    EXPECT_FALSE(sounds->isChecked());
    EXPECT_FALSE(sc.s->sounds);
    EXPECT_EQ(sc.home.findChild<QLabel *>(QStringLiteral("wallpaperSliderValue"))->text(), QStringLiteral("52%"));

    ASSERT_TRUE(
        waitUntil([&] { return writes.count() > before; }, "the settings file to be written", 3000 + int(lastChange)));
    EXPECT_EQ(writes.count(), before + 1) << "one write for the whole burst";
    EXPECT_GE(writes.lastAt() - lastChange, 700) << "not before 700 ms after the last change";
    EXPECT_LE(writes.lastAt() - lastChange, 1500);
    EXPECT_TRUE(holdsFor([&] { return writes.count() == before + 1; }, "one write for the whole burst", 1200));
    const QJsonObject file = settingsFile();
    EXPECT_DOUBLE_EQ(file.value(QStringLiteral("wallpaper")).toDouble(), 0.52);
    EXPECT_EQ(file.value(QStringLiteral("sounds")), QJsonValue(false));
    EXPECT_EQ(file.value(QStringLiteral("preview")), QJsonValue(true)) << "flipped twice: unchanged";
    EXPECT_EQ(file.value(QStringLiteral("speakerVolume")).toDouble(), 75.0);
    EXPECT_EQ(file.value(QStringLiteral("accent")).toInteger(), qint64(0xFF64D8F5));
    EXPECT_FALSE(file.contains(QStringLiteral("micId"))) << "no device chosen: no key";
    const QStringList order{"dark",          "sounds",    "presenceSounds", "notifications",  "callSounds", "preview",
                            "speakerVolume", "wallpaper", "outgoingBubble", "incomingBubble", "accent",     "nightBg",
                            "noiseCancel",   "hideIp",    "microphone",     "speaker",        "camera"};
    // QJsonObject sorts its keys: the order is read from the text.
    QFile raw(AppPrefs::path());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    qsizetype last = -1;
    for (const QString &key : order) {
        const qsizetype at = text.indexOf("\"" + key.toUtf8() + "\":");
        EXPECT_GT(at, last) << key.toStdString() << " in the snapshot's order";
        last = at;
    }

    // Flipped twice within 700 ms: the snapshot is the one saved, nothing is written.
    sc.click(sounds);
    sc.click(sounds);
    EXPECT_TRUE(holdsFor([&] { return writes.count() == before + 1; }, "no write for a change undone", 1500));

    // Night mode goes through the same save.
    SettingsRow *dark = sc.row("themeButton");
    sc.click(dark);
    EXPECT_TRUE(sc.s->dark());
    ASSERT_TRUE(waitUntil([&] { return writes.count() == before + 2; }, "the dark mode write", 3000));
    EXPECT_EQ(settingsFile().value(QStringLiteral("dark")), QJsonValue(true));
    sc.click(dark);
    ASSERT_TRUE(waitUntil([&] { return writes.count() == before + 3; }, "the light mode write", 3000));
}

TEST(SettingsOnStack, EveryRowShowsItsTextsAndThePageInBothLooks)
{
    GW_NEED_STACK();
    Screen sc;
    sc.openSettings();
    // Texts the person reads, row by row.
    const struct {
        const char *name;
        QString title, subtitle;
    } rows[] = {
        {"paletteButton", "Paletas de cores", "Personalize as bolhas e os tons do modo noturno"},
        {"closeToTraySwitch", "Manter na bandeja ao fechar",
         "O X da janela esconde o Murmelwick perto do relógio e você continua recebendo mensagens e chamadas"},
        {"micRow", "Microfone", sc.s->microphone},
        {"relayTestRow", "Testar servidor de chamadas",
         "Confere se o TURN está ativo (chamadas entre redes diferentes)"},
        {"blockedContactsButton", "Contatos bloqueados", "Veja e desbloqueie quem você bloqueou"},
        {"deleteAccountButton", "Excluir minha conta", "Apaga os seus dados de forma permanente"},
        {"editProfileRow", "Editar perfil", "Nome, presença e mensagem pessoal"},
        {"quitRow", "Fechar o Murmelwick por completo",
         "Também dá para usar o botão direito no ícone da bandeja > Sair"},
        {"aboutRow", "Sobre o Murmelwick", "Versão 1.0.0-beta (beta)"},
    };
    for (const auto &r : rows) {
        SettingsRow *w = sc.row(r.name);
        ASSERT_TRUE(w) << r.name;
        EXPECT_EQ(w->title(), r.title) << r.name;
        EXPECT_EQ(w->subtitle(), r.subtitle) << r.name;
        EXPECT_EQ(w->accessibleName(), r.title) << r.name;
        EXPECT_EQ(w->focusPolicy(), Qt::StrongFocus) << r.name;
    }
#ifndef Q_OS_WIN
    // The default devices are named after this system, not another one.
    EXPECT_EQ(sc.row("micRow")->subtitle(), QStringLiteral("Microfone padrão do sistema"));
    EXPECT_EQ(sc.row("speakerRow")->subtitle(), QStringLiteral("Saída padrão do sistema"));
    EXPECT_EQ(sc.row("cameraRow")->subtitle(), QStringLiteral("Câmera padrão do sistema"));
#endif
    EXPECT_EQ(sc.home.findChild<QLabel *>(QStringLiteral("homeUsername"))->text(), QStringLiteral("@") + g_username);
    EXPECT_EQ(sc.home.findChild<QLabel *>(QStringLiteral("homeAccount"))->text(), Backend::email().value_or(QString()));

    // The close-to-tray switch is the desktop service's flag.
    SettingsRow *tray = sc.row("closeToTraySwitch");
    const bool before = DesktopService::instance()->closeToTray();
    EXPECT_EQ(tray->isChecked(), before);
    sc.click(tray);
    EXPECT_EQ(DesktopService::instance()->closeToTray(), !before);
    sc.click(tray);
    EXPECT_EQ(DesktopService::instance()->closeToTray(), before);

    // Rows with an arrow open what they say; Escape closes each dialog again.
    const struct {
        const char *row;
        QString dialogTitle;
    } opens[] = {
        {"paletteButton", "Personalizar aparência"},
        {"micRow", "Microfone"},
        {"cameraRow", "Câmera"},
        {"micTestRow", "Teste de microfone"},
        {"relayTestRow", "Servidor de chamadas"},
        {"passwordButton", "Alterar senha"},
        {"storageButton", "Espaço de anexos"},
        {"verificationButton", "Verificação"},
        {"blockedContactsButton", "Contatos bloqueados"},
        {"devicesButton", "Dispositivos e sessões"},
        {"editProfileRow", "Meu perfil"},
    };
    auto titled = [](const QString &title) -> QWidget * {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog *>(w) && w->isVisible() && w->windowTitle() == title)
                return w;
        return nullptr;
    };
    for (const auto &o : opens) {
        sc.click(sc.row(o.row));
        QWidget *d = nullptr;
        if (!waitUntil([&] { return (d = titled(o.dialogTitle)); }, o.row))
            continue;
        QTest::keyClick(d, Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !titled(o.dialogTitle); }, "Escape to close it")) << o.row;
    }

    // "Sobre": the information dialog.
    sc.click(sc.row("aboutRow"));
    QWidget *about = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (about = shownTopLevel("infoDialog")); }, "the about dialog"));
    EXPECT_EQ(about->findChild<QLabel *>(QStringLiteral("infoText"))->text(),
              QStringLiteral("Versão 1.0.0-beta (beta)\n\nUm mensageiro com a alma dos anos 2016 a 2018: mensagens, "
                             "chamadas de voz e vídeo, e segurança em primeiro lugar."));
    QTest::keyClick(about, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shownTopLevel("infoDialog"); }, "Escape to close it"));

    // The terms over the whole main screen, gone with Escape.
    sc.click(sc.row("termsRow"));
    QWidget *legal = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            legal = sc.home.findChild<QWidget *>(QStringLiteral("legalPage"));
            return legal && legal->isVisible();
        },
        "the terms page"));
    EXPECT_EQ(legal->geometry(), sc.home.rect()) << "a full page";
    shoot(&sc.home, QStringLiteral("terms_over_home.png"));
    QPointer<QWidget> shown(legal);
    QTest::keyClick(legal, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shown || !shown->isVisible(); }, "the page gone"));

    sc.page()->verticalScrollBar()->setValue(0);
    shoot(&sc.home, QStringLiteral("settings_light.png"));
    sc.page()->verticalScrollBar()->setValue(sc.page()->verticalScrollBar()->maximum());
    shoot(&sc.home, QStringLiteral("settings_light_end.png"));
    Theme::setDark(true, false);
    sc.home.setDark(true);
    sc.page()->verticalScrollBar()->setValue(0);
    shoot(&sc.home, QStringLiteral("settings_dark.png"));
    sc.page()->verticalScrollBar()->setValue(sc.page()->verticalScrollBar()->maximum() / 2);
    shoot(&sc.home, QStringLiteral("settings_dark_middle.png"));
    // A transient message on the dark page is a light box with dark text.
    if (auto *snack = sc.home.findChild<QLabel *>(QStringLiteral("toastText")); snack && snack->isVisible())
        EXPECT_GT(snack->grab().toImage().pixelColor(14, snack->height() / 2).lightness(), 200);
    EXPECT_TRUE(sc.row("themeButton")->isChecked());
    Theme::setDark(false, false);
    sc.home.setDark(false);
}

TEST(SettingsOnStack, AProfileSavedInTheEditorIsSeenByAContact)
{
    GW_NEED_STACK();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(1000, 9999));
    gwtest::Person bia = contactNamed(QStringLiteral("Bia Prado ") + tag);
    Screen sc;
    HomeState *s = sc.s;
    const QString oldName = s->myName;

    // The sidebar's own row opens the editor.
    auto *profileRow = sc.home.findChild<QWidget *>(QStringLiteral("profileRow"));
    QTest::mouseClick(profileRow, Qt::LeftButton, {}, profileRow->rect().center());
    QDialog *d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = qobject_cast<QDialog *>(shownTopLevel("profileDialog"))); }, "the editor"));
    auto *photo = d->findChild<QPushButton *>(QStringLiteral("profilePhoto"));
    EXPECT_EQ(photo->text(), QStringLiteral("Escolher foto"));
    EXPECT_FALSE(d->findChild<QPushButton *>(QStringLiteral("profileRemovePhoto"))->isVisible());
    auto *name = d->findChild<QLineEdit *>(QStringLiteral("profileName"));
    EXPECT_EQ(name->text(), oldName);
    EXPECT_EQ(name->maxLength(), 40);
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("  Ana Nova ") + tag + QStringLiteral("  "));
    auto *message = d->findChild<QPlainTextEdit *>(QStringLiteral("profileMessage"));
    message->setPlainText(QString(150, u'x'));
    EXPECT_EQ(message->toPlainText().size(), 140) << "at most 140 characters";
    message->setPlainText(QStringLiteral("De férias\naté segunda"));
    const QList<QPushButton *> statuses = d->findChildren<QPushButton *>(QStringLiteral("profileStatusChoice"));
    ASSERT_EQ(statuses.size(), 4);
    QStringList labels;
    for (QPushButton *b : statuses)
        labels << b->text();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("🟢 Online"), QStringLiteral("🟡 Ausente"),
                                   QStringLiteral("🔴 Ocupado"), QStringLiteral("⚪ Invisível")}));
    EXPECT_TRUE(statuses[0]->isChecked()) << "the current status";
    QTest::mouseClick(statuses[2], Qt::LeftButton);
    EXPECT_TRUE(statuses[2]->isChecked() && !statuses[0]->isChecked()) << "one of four";

    // A picture from the disk, through the file chooser.
    const QString red = solidPng(QStringLiteral("red.png"), 0xFFFF0000);
    QTest::mouseClick(photo, Qt::LeftButton);
    QFileDialog *chooser = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *f = qobject_cast<QFileDialog *>(w); f && f->isVisible())
                    chooser = f;
            return chooser != nullptr;
        },
        "the file chooser"));
    chooser->selectFile(red);
    static_cast<QDialog *>(chooser)->accept(); // the chooser's own "Abrir"
    ASSERT_TRUE(waitUntil([&] { return photo->text() == QStringLiteral("Trocar foto"); }, "the picked picture"));
    EXPECT_TRUE(waitUntil([&] { return d->findChild<AvatarView *>(QStringLiteral("profilePreview"))->showsPicture(); },
                          "the preview of the picked file"));
    shoot(d, QStringLiteral("profile_editor.png"));
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("profileSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Perfil atualizado."); }, "the saved toast"))
        << "the toast shown: " << sc.toast().toStdString();

    EXPECT_EQ(s->myName, QStringLiteral("Ana Nova ") + tag) << "trimmed";
    EXPECT_EQ(s->myStatus, QStringLiteral("Ocupado"));
    EXPECT_EQ(s->myMessage, QStringLiteral("De férias\naté segunda"));
    ASSERT_TRUE(s->myAvatarUrl && s->myAvatarUrl->startsWith(QLatin1String("http")));
    EXPECT_EQ(sc.home.findChild<QLabel *>(QStringLiteral("profileStatus"))->text(), QStringLiteral("Ocupado"));
    EXPECT_TRUE(waitUntil([&] { return s->view.profileAvatar->showsPicture(); }, "the sidebar's own picture"));
    EXPECT_EQ(DesktopService::instance()->status(), QStringLiteral("Ocupado")) << "the tray's status";
    // Bia's own program reads the new profile.
    std::optional<ContactEntry> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            seen = meSeenBy(bia);
            return seen && seen->displayName == QStringLiteral("Ana Nova ") + tag;
        },
        "the new name for Bia"));
    EXPECT_EQ(seen->personalMessage.value_or(QString()), QStringLiteral("De férias\naté segunda"));
    EXPECT_EQ(seen->avatarUrl, s->myAvatarUrl);

    // An empty name keeps the old one; "Remover" clears the picture, with no upload.
    QTest::mouseClick(profileRow, Qt::LeftButton, {}, profileRow->rect().center());
    ASSERT_TRUE(
        waitUntil([&] { return (d = qobject_cast<QDialog *>(shownTopLevel("profileDialog"))); }, "the editor again"));
    d->findChild<QLineEdit *>(QStringLiteral("profileName"))->clear();
    const QString myFiles = QStringLiteral("select count(*) from storage.objects where bucket_id = 'avatars' "
                                           "and name like '%1/%'")
                                .arg(g_me);
    const int filesBefore = gwtest::sql(myFiles).toInt();
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("profilePhoto")), Qt::LeftButton);
    chooser = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *f = qobject_cast<QFileDialog *>(w); f && f->isVisible())
                    chooser = f;
            return chooser != nullptr;
        },
        "the file chooser again"));
    chooser->selectFile(solidPng(QStringLiteral("green.png"), 0xFF00FF00));
    static_cast<QDialog *>(chooser)->accept();
    auto *preview = d->findChild<AvatarView *>(QStringLiteral("profilePreview"));
    ASSERT_TRUE(waitUntil(
        [&] {
            const QColor c = preview->grab().toImage().pixelColor(preview->rect().center());
            return c.green() > 200 && c.red() < 60 && c.blue() < 60;
        },
        "the green picture in the preview"));
    auto *remove = d->findChild<QPushButton *>(QStringLiteral("profileRemovePhoto"));
    ASSERT_TRUE(remove->isVisible());
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(d->findChild<QPushButton *>(QStringLiteral("profilePhoto"))->text(), QStringLiteral("Escolher foto"));
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("profileSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !s->myAvatarUrl; }, "the picture cleared"));
    EXPECT_EQ(s->myName, QStringLiteral("Ana Nova ") + tag);
    ASSERT_TRUE(waitUntil(
        [&] {
            seen = meSeenBy(bia);
            return seen && !seen->avatarUrl;
        },
        "no picture for Bia"));
    EXPECT_EQ(seen->displayName, QStringLiteral("Ana Nova ") + tag);
    // The picked file was never uploaded, and the old picture's file goes too.
    EXPECT_EQ(filesBefore, 1);
    EXPECT_TRUE(waitUntil([&] { return gwtest::sql(myFiles).toInt() == 0; },
                          "the old picture's file removed, nothing new stored"));

    // The tray's status entries: the same status sends nothing, another one only the status.
    DesktopService::instance()->onTrayMenuItemClick(QStringLiteral("st_Ausente"));
    ASSERT_TRUE(waitUntil([&] { return s->myStatus == QStringLiteral("Ausente"); }, "the tray's status"));
    EXPECT_EQ(run(Backend::myProfile())->status, QStringLiteral("Ausente"));
    EXPECT_EQ(run(Backend::myProfile())->displayName, QStringLiteral("Ana Nova ") + tag);

    // Cancel changes nothing.
    QTest::mouseClick(profileRow, Qt::LeftButton, {}, profileRow->rect().center());
    ASSERT_TRUE(waitUntil([&] { return (d = qobject_cast<QDialog *>(shownTopLevel("profileDialog"))); },
                          "the editor, a third time"));
    d->findChild<QLineEdit *>(QStringLiteral("profileName"))->setText(QStringLiteral("Não salvar"));
    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shownTopLevel("profileDialog"); }, "Escape to close the editor"));
    EXPECT_EQ(s->myName, QStringLiteral("Ana Nova ") + tag);
}

TEST(SettingsOnStack, ContactRowsShowPicturesAndBadgesThatExplainThemselves)
{
    GW_NEED_STACK();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(1000, 9999));
    gwtest::Person caio = contactNamed(QStringLiteral("Caio Reis ") + tag);
    const QString url = run(caio->uploadAvatar(solidPng(QStringLiteral("blue.png"), 0xFF0000FF)));
    run(caio->updateProfile(caio.displayName, QString(), QStringLiteral("Online"), url));
    gwtest::sql(QStringLiteral("update profiles set verified_kind = 'company' where id = '%1'").arg(caio.id));

    Screen sc;
    auto *section = sc.home.findChild<QWidget *>(QStringLiteral("sectionContatos"));
    QTest::mouseClick(section, Qt::LeftButton, {}, section->rect().center());
    auto *list = sc.home.findChild<QListView *>(QStringLiteral("contactsList"));
    ASSERT_TRUE(waitUntil([&] { return list && list->isVisible(); }, "the contacts page"));
    QModelIndex at;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto *m = list->model();
            for (int r = 0; r < m->rowCount(); ++r)
                if (m->index(r, 0).data().toString() == caio.displayName)
                    at = m->index(r, 0);
            return at.isValid()
                   && at.data(ContactsPageModel::HandleRole).toString() == QStringLiteral("Conta institucional");
        },
        "Caio's row, as an institution"));

    // The avatar is Caio's picture, the badge sits after the name.
    const QRect card = list->visualRect(at).adjusted(24, 4, -24, -4);
    const QPoint avatarCentre(card.left() + 14 + 21, card.center().y());
    ASSERT_TRUE(waitUntil(
        [&] {
            list->viewport()->repaint();
            const QColor c = list->viewport()->grab().toImage().pixelColor(avatarCentre);
            return c.blue() > 200 && c.red() < 60 && c.green() < 60;
        },
        "Caio's picture in the row"));
    const QRect badge = peopleBadgeRect(card, caio.displayName, QStringLiteral("company"),
                                        at.data(ContactsPageModel::ButtonsRole).toStringList());
    ASSERT_FALSE(badge.isEmpty());
    const QImage shot = list->viewport()->grab().toImage();
    bool gold = false;
    for (int y = badge.top(); y <= badge.bottom(); ++y)
        for (int x = badge.left(); x <= badge.right(); ++x)
            gold = gold || shot.pixelColor(x, y) == badgeColor(QStringLiteral("company"));
    EXPECT_TRUE(gold) << "the gold shield";
    shoot(&sc.home, QStringLiteral("contacts_with_picture_and_badge.png"));

    // Clicking the badge opens the legend with the institutional card marked.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, badge.center());
    QWidget *legend = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (legend = shownTopLevel("badgeLegend")); }, "the badges' legend"));
    EXPECT_TRUE(legend->findChild<QWidget *>(QStringLiteral("legendCard_company"))->property("highlighted").toBool());
    EXPECT_FALSE(legend->findChild<QWidget *>(QStringLiteral("legendCard_person"))->property("highlighted").toBool());
    QTest::keyClick(legend, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shownTopLevel("badgeLegend"); }, "the legend closed"));
    EXPECT_EQ(sc.s->tab, QStringLiteral("Contatos")) << "the badge's click did not open the chat";
}

// Last: it ends the session the others use, and the program.
TEST(SettingsOnStack, SigningOutAsksFirstAndQuittingQuits)
{
    GW_NEED_STACK();
    Screen sc;
    sc.openSettings();
    auto answer = [&](const char *choice) {
        sc.click(sc.row("signOutButton"));
        QWidget *ask = nullptr;
        if (!waitUntil([&] { return (ask = shownTopLevel("choiceDialog")); }, "the question"))
            return;
        EXPECT_EQ(ask->windowTitle(), QStringLiteral("Sair da conta?"));
        QTest::mouseClick(ask->findChild<QPushButton *>(QString::fromLatin1(choice)), Qt::LeftButton);
    };
    answer("choice_cancel");
    EXPECT_TRUE(holdsFor([] { return Backend::userId().has_value(); }, "still signed in after Cancelar", 800));
    answer("choice_confirm");
    EXPECT_TRUE(waitUntil([] { return !Backend::userId().has_value(); }, "the session to end"));

    // "Fechar o Murmelwick por completo" quits through the desktop service.
    sc.click(sc.row("quitRow"));
    EXPECT_TRUE(waitUntil([] { return DesktopService::instance()->quitting(); }, "the program to quit"));
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    QTemporaryDir files;
    g_files = &files;
    AppPrefs::loadNow();
    QDir().mkpath(QFileInfo(AppPrefs::path()).absolutePath());
    ::testing::InitGoogleTest(&argc, argv);
    if (gwtest::haveStack()) {
        run(Backend::init(gwtest::apiUrl(), gwtest::anonKey()));
        const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
        g_username = QStringLiteral("stana") + tag;
        run(Backend::client().signUp(QStringLiteral("Ana Dias"), g_username + QStringLiteral("@example.test"),
                                     QStringLiteral("Senha-forte-") + tag, g_username));
        g_me = Backend::userId().value_or(QString());
    }
    const int rc = RUN_ALL_TESTS();
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}
