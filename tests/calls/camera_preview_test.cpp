// The camera preview of the settings, offscreen: the picture, the camera switch, a camera
// that cannot start and trying again.
#include "calls_support.h"

#include "calls/call_screen.h"
#include "calls/call_texts.h"
#include "calls/media_engine.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace callstest;
using mw::CallScreen;

namespace {
void shot(QWidget &w, const QString &name)
{
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/screenshots/calls");
    QDir().mkpath(dir);
    w.grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

void defaultCamera(const QString &element)
{
    mw::MediaChoice c;
    c.camElement = element;
    mw::setDefaultMediaElements(c);
}
} // namespace

TEST(CameraPreview, FailureTexts)
{
    const QString os = mw::osName();
    struct Case {
        const char *failure;
        QString text;
    };
    for (const Case &c :
         {Case{"NotAllowedError", QStringLiteral("O ") + os
                                      + QStringLiteral(" bloqueou o acesso. Abra Configurações do ") + os
                                      + QStringLiteral(" > Privacidade e segurança, entre em Microfone e em Câmera e "
                                                       "permita o acesso para aplicativos de desktop.")},
          Case{"Exception: Permission denied", QString()},
          Case{"Exception: device not found",
               QStringLiteral("Não encontrei o dispositivo escolhido. Ele está "
                              "conectado? Você pode trocar em Configurações > Áudio e vídeo.")},
          Case{"busy", QStringLiteral("Não consegui iniciar o áudio/vídeo: busy")}}) {
        const QString text = mw::previewFailureText(QString::fromUtf8(c.failure));
        if (c.text.isEmpty())
            EXPECT_TRUE(text.contains(QStringLiteral("bloqueou o acesso"))) << c.failure;
        else
            EXPECT_EQ(text, c.text) << c.failure;
    }
}

TEST(CameraPreview, ShowsTheCameraMirroredTurnsItOffAndClosesWithEscape)
{
    defaultCamera(QStringLiteral("videotestsrc is-live=true pattern=red"));
    CallScreen screen(QString(), QString(), QColor(0xFFC6A0FF));
    screen.resize(960, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    ASSERT_TRUE(waitUntil([&] { return screen.showsPicture(); }, 5000, "the camera"));
    EXPECT_EQ(screen.statusText(), QStringLiteral("Prévia da câmera"));
    EXPECT_EQ(screen.camButton()->toolTip(), QStringLiteral("Desligar câmera"));
    EXPECT_TRUE(screen.camButton()->isEnabled());
    EXPECT_EQ(screen.closeButton()->toolTip(), QStringLiteral("Fechar"));
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage painted = screen.grab().toImage();
            return QColor(painted.pixel(painted.width() / 2, painted.height() / 2)).red() > 200;
        },
        5000, "the red picture painted"));
    shot(screen, QStringLiteral("camera_preview"));

    QTest::mouseClick(screen.camButton(), Qt::LeftButton);
    EXPECT_EQ(screen.camButton()->toolTip(), QStringLiteral("Ligar câmera"));
    EXPECT_FALSE(screen.showsPicture());
    const QImage off = screen.grab().toImage();
    EXPECT_LT(QColor(off.pixel(off.width() / 2, 40)).red(), 100) << "the avatar page, not the picture";
    shot(screen, QStringLiteral("camera_preview_off"));

    QTest::keyClick(&screen, Qt::Key_Escape);
    EXPECT_FALSE(screen.isVisible());
    EXPECT_FALSE(screen.showsPicture()) << "the camera is released on closing";
    mw::setDefaultMediaElements({});
}

TEST(CameraPreview, ACameraThatCannotStartSaysWhyAndCanBeTriedAgain)
{
    defaultCamera(QStringLiteral("v4l2src device=/dev/no-such-camera"));
    CallScreen screen(QString(), QString(), QColor(0xFFC6A0FF));
    screen.resize(960, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    ASSERT_TRUE(waitUntil([&] { return screen.error().has_value(); }, 5000, "the failure"));
    EXPECT_EQ(screen.statusText(), QStringLiteral("Não foi possível iniciar"));
    EXPECT_EQ(
        screen.findChild<QLabel *>(QStringLiteral("previewFailureText"))->text(),
        QStringLiteral("Não encontrei o dispositivo escolhido. Ele está conectado? Você pode trocar em Configurações > "
                       "Áudio e vídeo."));
    EXPECT_FALSE(screen.camButton()->isEnabled());
    ASSERT_TRUE(screen.retryButton()->isVisible());
    QTest::qWait(20);
    shot(screen, QStringLiteral("camera_preview_failed"));

    defaultCamera(QStringLiteral("videotestsrc is-live=true pattern=green"));
    QTest::mouseClick(screen.retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return screen.showsPicture(); }, 5000, "the camera after trying again"));
    EXPECT_FALSE(screen.retryButton()->isVisible());
    EXPECT_EQ(screen.statusText(), QStringLiteral("Prévia da câmera"));
    screen.close();
    mw::setDefaultMediaElements({});
}
