// The program's frame and the placeholder main screen, offscreen: what a
// person sees, what the title-bar buttons do, and signing out on the local stack.

#include "backend/backend.h"
#include "entry/auth_pages.h"
#include "home/home.h"
#include "shell/app_prefs.h"
#include "shell/auth_gate.h"
#include "shell/desktop_service.h"
#include "shell/desktop_window_frame.h"
#include "shell/murmelwick_app.h"
#include "ui/theme.h"
#include "../support/run_task.h"

#include "platform/window_services.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUuid>

// Readable failures.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest looks for these overloads next to the printed type. Inside the anonymous namespace it
// would not find them for Qt types.
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(", ").toStdString(); }

namespace {

// Records what the desktop code asks of the window.
class FakeWindow final : public mw::platform::WindowServices {
public:
    QStringList calls;
    bool maximized = false;
    QWidget *window() const override { return nullptr; }
    void setFrameless(bool on) override { calls << QString("frameless:%1").arg(on); }
    void setTitle(const QString &t) override { calls << "title:" + t; }
    void setMinimumSize(QSize s) override { calls << QString("min:%1x%2").arg(s.width()).arg(s.height()); }
    void minimize() override { calls << "minimize"; }
    void toggleMaximize() override
    {
        calls << "toggleMaximize";
        maximized = !maximized;
        emit maximizedChanged(maximized);
    }
    bool isMaximized() const override { return maximized; }
    bool isMinimized() const override { return false; }
    bool isVisible() const override { return true; }
    bool isFocused() const override { return true; }
    void showAndFocus() override { calls << "show"; }
    void hide() override { calls << "hide"; }
    void requestClose() override
    {
        calls << "requestClose";
        emit closeRequested(); // interception on
    }
    void setCloseInterception(bool on) override { calls << QString("intercept:%1").arg(on); }
    void startDragging() override { calls << "drag"; }
    void destroyWindow() override { calls << "destroy"; }
};

// One object for the whole run, attached to the desktop service in main(). Its log carries over
// between tests, so clear it before comparing a full list.
FakeWindow *g_window = nullptr;

// A missing label and an invisible one both give "<hidden>", so a comparison of the text also
// checks that a person can see it.
QString labelText(QWidget *root, const char *name)
{
    auto *l = root->findChild<QLabel *>(name);
    return l && l->isVisible() ? l->text() : QString("<hidden>");
}

QWidget *samplePage()
{
    auto *page = new QWidget;
    mw::Theme::setRole(page, "page");
    return page;
}

TEST(Frame, showsTitleBarAndStatusStripInBothThemes)
{
    for (const bool dark : {false, true}) {
        mw::Theme::apply(dark);
        mw::DesktopWindowFrame frame(samplePage());
        frame.resize(1280, 720);
        frame.show();
        QTest::qWait(20);
        EXPECT_EQ(labelText(&frame, "titleText"), "Murmelwick");
        EXPECT_EQ(labelText(&frame, "betaBadge"), "BETA");
        EXPECT_EQ(labelText(&frame, "statusText"), QString::fromUtf8("Murmelwick  •  Beta 1.0.0-beta"));
        EXPECT_EQ(labelText(&frame, "secureText"), "Acesso seguro");
        EXPECT_EQ(frame.findChild<QWidget *>("titleBar")->height(), 42);
        EXPECT_EQ(frame.findChild<QWidget *>("statusStrip")->height(), 26);
        for (const auto &[name, tip] :
             {std::pair{"minimizeButton", "Minimizar"}, std::pair{"maximizeButton", "Maximizar / restaurar"},
              std::pair{"closeButton", "Fechar"}}) {
            auto *b = frame.findChild<QToolButton *>(name);
            ASSERT_TRUE(b) << name;
            EXPECT_EQ(b->toolTip(), tip);
            EXPECT_EQ(b->size(), QSize(42, 42));
        }
        // The bar is the frame's blue in either theme.
        const QImage shot = frame.grab().toImage();
        EXPECT_EQ(shot.pixelColor(300, 20),
                  QColor(0x19, 0x74, 0xE4)); // the brand blue a shade darker: white text reaches 4.5:1
        EXPECT_EQ(shot.pixelColor(640, 710), QColor(0x17, 0x3E, 0x78));
        shot.save(dark ? "/tmp/mw_frame_dark.png" : "/tmp/mw_frame_light.png");
    }
    mw::Theme::apply(false);
}

TEST(Frame, titleBarButtonsDriveTheWindow)
{
    auto *desktop = mw::DesktopService::instance();
    mwtest::run(desktop->init(), "the desktop service to start");
    ASSERT_TRUE(desktop->ready());
    // Looks for single entries and not for a full list, because the order of these set-up calls is
    // left free.
    EXPECT_TRUE(g_window->calls.contains("frameless:1"));
    EXPECT_TRUE(g_window->calls.contains("intercept:1"));
    EXPECT_TRUE(g_window->calls.contains("title:Murmelwick"));
    EXPECT_TRUE(g_window->calls.contains("min:900x620"));

    mw::DesktopWindowFrame frame(samplePage());
    frame.resize(1000, 700);
    frame.show();
    QTest::qWait(20);
    // Drops what starting the service has logged, so the list below holds the effect of the clicks
    // alone.
    g_window->calls.clear();

    auto *maximize = frame.findChild<QToolButton *>("maximizeButton");
    QTest::mouseClick(frame.findChild<QToolButton *>("minimizeButton"), Qt::LeftButton);
    QTest::mouseClick(maximize, Qt::LeftButton);
    // The maximise button shows the restore glyph while maximised.
    EXPECT_EQ(maximize->text(), mw::Theme::glyph(mw::icons::filterNone));
    auto *bar = frame.findChild<QWidget *>("titleBar");
    // A press and release without a move between them must give one drag. The full comparison
    // below would also catch a second one caused by the double click.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(400, 20));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(400, 20));
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(400, 20));
    QTest::qWait(10);
    EXPECT_EQ(g_window->calls, (QStringList{"minimize", "toggleMaximize", "drag", "toggleMaximize"}));
    // The second toggle took the fake window back to its normal size, so the button offers to
    // maximise again.
    EXPECT_EQ(maximize->text(), mw::Theme::glyph(mw::icons::cropSquare));

    // Closing without a tray icon to come back from ends the program instead of hiding it.
    g_window->calls.clear();
    bool prepared = false;
    desktop->onPrepareQuit = [&prepared]() -> QCoro::Task<> {
        prepared = true;
        co_return;
    };
    QTest::mouseClick(frame.findChild<QToolButton *>("closeButton"), Qt::LeftButton);
    // The click starts a shutdown that runs as a coroutine, so the event loop gets a moment to
    // carry it through.
    QTest::qWait(10);
    EXPECT_TRUE(prepared);
    // The order is part of the check: interception goes off before the window is destroyed.
    EXPECT_EQ(g_window->calls, (QStringList{"requestClose", "intercept:0", "destroy"}));
    // A second request does not shut down twice.
    mwtest::run(desktop->quit(), "the second quit");
    EXPECT_EQ(g_window->calls.count("destroy"), 1);
    // The callback refers to a local variable and the service outlives this test, so it must not
    // keep the callback.
    desktop->onPrepareQuit = nullptr;
}

// --- on the local stack --------------------------------------------------------

QCoro::Task<bool> signUpFresh(QString email)
{
    // Id128 gives 32 hex digits without dashes. Twelve of them after "u" make a name of 13
    // characters that starts with a letter and differs from run to run.
    const QString name = "u" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    co_return co_await mw::Backend::signUp("Pessoa Teste", email, "Senha-forte-123", name);
}

TEST(HomeOnStack, signOutReturnsToTheSignInPage)
{
    const QString url = qEnvironmentVariable("MW_API_URL");
    const QString key = qEnvironmentVariable("MW_ANON_KEY");
    if (url.isEmpty() || key.isEmpty())
        GTEST_SKIP() << "MW_API_URL / MW_ANON_KEY not set";
    mwtest::run(mw::Backend::init(url, key), "the gateway to start");
    const QString email = "shell-" + QUuid::createUuid().toString(QUuid::Id128).left(10) + "@example.com";
    bool session = false;
    try {
        session = mwtest::run(signUpFresh(email), "the sign-up");
    } catch (const std::exception &e) {
        FAIL() << "sign-up failed: " << e.what();
    }
    if (!session)
        GTEST_SKIP() << "the stack confirms e-mail addresses before sign-in";

    mw::MurmelwickApp app;
    app.resize(1280, 720);
    app.show();
    auto *gate = app.gate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->screen() == mw::AuthGate::Screen::home; }, 10000));
    auto *home = qobject_cast<mw::Home *>(gate->page());
    ASSERT_TRUE(home);
    // The account, the theme and "Sair" live in the settings section.
    auto *settings = home->findChild<QWidget *>("sectionConfiguracoes");
    ASSERT_TRUE(settings);
    QTest::mouseClick(settings, Qt::LeftButton);
    EXPECT_EQ(labelText(home, "homeAccount"), email);
    EXPECT_EQ(labelText(home, "titleText"), "Murmelwick");
    QTest::qWait(50);
    home->grab().save("/tmp/mw_home_light.png");

    // The theme changes at once, is kept under "dark", and the main screen stays the same.
    auto *theme = home->findChild<QAbstractButton *>("themeButton");
    EXPECT_EQ(theme->text(), "Modo noturno");
    EXPECT_FALSE(theme->isChecked());
    QTest::mouseClick(theme, Qt::LeftButton);
    EXPECT_TRUE(mw::Theme::isDark());
    EXPECT_TRUE(app.dark());
    ASSERT_TRUE(QTest::qWaitFor([] { return mw::AppPrefs::boolOr("dark", false); }, 2000));
    QTest::qWait(300); // the 200 ms cross-fade is over
    EXPECT_EQ(gate->page(), home);
    EXPECT_TRUE(theme->isChecked()) << "the switch shows the dark look";
    EXPECT_EQ(home->grab().toImage().pixelColor(1000, 500), QColor(0x10, 0x18, 0x27));
    home->grab().save("/tmp/mw_home_dark.png");

    QTest::mouseClick(home->findChild<QAbstractButton *>("signOutButton"), Qt::LeftButton);
    // It asks first.
    QPushButton *confirm = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible())
                    confirm = w->findChild<QPushButton *>(QStringLiteral("choice_confirm"));
            return confirm != nullptr;
        },
        5000));
    EXPECT_EQ(confirm->text(), "Sair");
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->screen() == mw::AuthGate::Screen::signIn; }, 10000));
    auto *frame = qobject_cast<mw::DesktopWindowFrame *>(gate->page());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(qobject_cast<mw::AuthPage *>(frame->child()));
    QTest::qWait(50);
    EXPECT_TRUE(frame->child()->isVisible());
    EXPECT_FALSE(mw::Backend::userId().has_value());
    frame->grab().save("/tmp/mw_auth_after_signout_dark.png");
    app.setDark(false);
    QTest::qWait(300);
    frame->grab().save("/tmp/mw_auth_after_signout_light.png");
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before QApplication, which picks its platform plugin when constructed. A
    // platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep the session and settings of this run away from the user's own.
    QTemporaryDir home;
    // Both folders are set before the application object exists, so nothing can look up the real
    // ones first. The temporary folder is declared before app and therefore removed after it.
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    QApplication app(argc, argv);
    mw::AppPrefs::resetForTesting(QString());
    g_window = new FakeWindow;
    // Done before the tests run, since init() of the desktop service makes its window calls on
    // this object.
    mw::DesktopService::instance()->attach(g_window);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
