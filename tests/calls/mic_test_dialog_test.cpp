// The microphone test dialog offscreen with test tones as microphones: the level meter, the
// texts of each phase, and where the recording lives and that it goes with the dialog.
#include "calls_support.h"

#include "calls/mic_test_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using mw::MicTestDialog;

namespace {
// The microphone is a GStreamer test signal at half amplitude. is-live=true paces it like a real
// capture device, so a two-second take really takes two seconds. The speaker discards its input,
// but sync=true makes it follow the timestamps. Without that, the playing phase would end almost
// at once and the test could miss it.
mw::MediaChoice tone(const char *wave)
{
    mw::MediaChoice c;
    c.micElement = QStringLiteral("audiotestsrc is-live=true volume=0.5 wave=%1").arg(QLatin1String(wave));
    c.speakerElement = QStringLiteral("fakesink sync=true");
    return c;
}
// Searches by visible caption and gives null when no button carries it, so a change of that text
// breaks both tests here.
QPushButton *closeButton(QWidget &dialog)
{
    for (auto *b : dialog.findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Fechar"))
            return b;
    return nullptr;
}
} // namespace

TEST(MicTestDialog, AVoiceIsRecordedPlayedBackAndJudgedAndItsRecordingGoesWithTheDialog)
{
    auto dialog = std::make_unique<MicTestDialog>(tone("sine"), std::nullopt, 0.75, QColor(0xFF64D8F5), nullptr, 2);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Clique em \"Gravar\" e fale normalmente por 5 segundos."));
    EXPECT_EQ(dialog->takeButton()->text(), QStringLiteral("Gravar"));
    EXPECT_TRUE(dialog->findChild<QLabel *>(QStringLiteral("micLabel"))
                    ->text()
                    .startsWith(QStringLiteral("Microfone padrão do ")));

    QTest::mouseClick(dialog->takeButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->phase(), MicTestDialog::Phase::recording);
    EXPECT_FALSE(dialog->takeButton()->isEnabled());
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Gravando... fale agora! (2 s)"));
    ASSERT_TRUE(callstest::waitUntil([&] { return dialog->level() > 0.5; }, 3000, "the meter to rise"));
    const QString path = dialog->recordingPath();
    const QFileInfo folder(QFileInfo(path).path());
    // Never a shared folder: a private one made for this test, readable by its owner only.
    EXPECT_TRUE(folder.fileName().startsWith(QStringLiteral("murmelwick-mic-")));
    EXPECT_EQ(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
    EXPECT_NE(QFileInfo(path).fileName(), QStringLiteral("mic_test.wav")) << "a random name";
    QTest::qWait(10);
    static_cast<QWidget *>(dialog.get())
        ->grab()
        .save(qEnvironmentVariable("MW_BUILD_DIR", QDir::tempPath())
              + QStringLiteral("/screenshots/calls/mic_test_recording.png"));

    ASSERT_TRUE(
        callstest::waitUntil([&] { return dialog->phase() == MicTestDialog::Phase::playing; }, 5000, "playback"));
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Reproduzindo a sua gravação..."));
    EXPECT_GT(QFileInfo(path).size(), 44 + 2 * 44100 * 2) << "about two seconds of 44.1 kHz stereo";
    ASSERT_TRUE(callstest::waitUntil([&] { return dialog->phase() == MicTestDialog::Phase::done; }, 6000, "the end"));
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Tudo certo! Se você se ouviu bem, o microfone está funcionando."));
    EXPECT_EQ(dialog->takeButton()->text(), QStringLiteral("Testar de novo"));
    EXPECT_TRUE(dialog->takeButton()->isEnabled());

    QTest::mouseClick(closeButton(*dialog), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath())) << "the private folder goes with the dialog";
}

TEST(MicTestDialog, SilenceEndsWithTheLowLevelTextAndClosingMidTakeRemovesTheFile)
{
    MicTestDialog quiet(tone("silence"), QStringLiteral("USB Mic"), 1.0, QColor(0xFF64D8F5), nullptr, 1);
    quiet.show();
    EXPECT_EQ(quiet.findChild<QLabel *>(QStringLiteral("micLabel"))->text(), QStringLiteral("USB Mic"));
    quiet.startTake();
    ASSERT_TRUE(callstest::waitUntil([&] { return quiet.phase() == MicTestDialog::Phase::done; }, 8000, "the end"));
    EXPECT_LT(quiet.peak(), 0.08);
    EXPECT_TRUE(quiet.statusText().startsWith(QStringLiteral("Quase não ouvi sua voz.")));

    // A finished dialog accepts another take without being rebuilt.
    quiet.startTake();
    // Waits until the file really exists; otherwise the last check could pass merely because
    // nothing had been written yet.
    ASSERT_TRUE(callstest::waitUntil([&] { return QFileInfo::exists(quiet.recordingPath()); }, 3000, "the file"));
    const QString path = quiet.recordingPath();
    QTest::mouseClick(closeButton(quiet), Qt::LeftButton); // during the countdown
    EXPECT_FALSE(QFileInfo::exists(path));
}
