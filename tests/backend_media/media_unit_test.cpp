// File-type helpers, sizes and the names downloads are saved under.
#include "backend/backend.h"
#include "backend/storage_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using mw::AttachKind;
using mw::Backend;

// Type and kind are checked separately because they can disagree: v.mkv is a video by kind, yet
// its MIME type is the generic application/octet-stream.
TEST(MediaHelpers, MimeAndKindByExtension)
{
    struct Case {
        const char *name;
        const char *mime;
        AttachKind kind;
    };
    // Letter case does not matter, and the text after the last dot decides, so pack.tar.gz is
    // judged by gz. A missing or empty extension gives a generic file, while .png counts as an
    // image although nothing precedes its dot.
    const Case cases[] = {
        {"foto.png", "image/png", AttachKind::image},
        {"FOTO.JPG", "image/jpeg", AttachKind::image},
        {"a.jpeg", "image/jpeg", AttachKind::image},
        {"a.gif", "image/gif", AttachKind::image},
        {"a.webp", "image/webp", AttachKind::image},
        {"a.bmp", "image/bmp", AttachKind::image},
        {"v.mp4", "video/mp4", AttachKind::video},
        {"v.webm", "video/webm", AttachKind::video},
        {"v.MOV", "video/quicktime", AttachKind::video},
        {"v.mkv", "application/octet-stream", AttachKind::video},
        {"v.avi", "application/octet-stream", AttachKind::video},
        {"v.wmv", "application/octet-stream", AttachKind::video},
        {"s.mp3", "audio/mpeg", AttachKind::audio},
        {"s.wav", "audio/wav", AttachKind::audio},
        {"s.ogg", "audio/ogg", AttachKind::audio},
        {"s.m4a", "audio/mp4", AttachKind::audio},
        {"s.flac", "application/octet-stream", AttachKind::audio},
        {"s.aac", "application/octet-stream", AttachKind::audio},
        {"s.opus", "application/octet-stream", AttachKind::audio},
        {"doc.pdf", "application/pdf", AttachKind::file},
        {"notas.txt", "text/plain", AttachKind::file},
        {"pack.zip", "application/zip", AttachKind::file},
        {"pack.tar.gz", "application/octet-stream", AttachKind::file},
        {"semponto", "application/octet-stream", AttachKind::file},
        {"fim.", "application/octet-stream", AttachKind::file},
        {".png", "image/png", AttachKind::image},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Backend::mimeFor(c.name), c.mime) << c.name;
        EXPECT_EQ(Backend::kindFor(c.name), c.kind) << c.name;
    }
}

// The unit is chosen before rounding, which is why 1048575 bytes reads 1024 KB and not 1.0 MB.
// Kilobytes are whole numbers, so 1536 bytes, or 1.5 KB, becomes 2 KB; megabytes carry one decimal
// and gigabytes two.
TEST(MediaHelpers, SizesWithAPointAndTheirUnits)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {15728640, "15.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120, "5.00 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(Backend::fmtSize(bytes), text) << bytes;
}

TEST(MediaHelpers, DownloadNamesAreSafe)
{
    using mw::storage::cleanFileName;
    // Each replaced character gives one underscore, so the six after z become six. Trailing dots
    // and spaces are dropped, and a name with nothing left becomes arquivo. Windows device names
    // are recognised by the part before the first dot, in any case: Com1.tar.gz gets a prefix,
    // console.txt does not.
    const std::pair<QString, QString> cases[] = {
        {"relatorio.pdf", "relatorio.pdf"},
        {"a:b.txt", "a_b.txt"},
        {R"(x\y/z*?"<>|.txt)", "x_y_z______.txt"},
        {"../../.bashrc", ".._.._.bashrc"},
        {"linha\nnova\t.txt", "linha_nova_.txt"},
        {QString("zero") + QChar(0) + "byte", "zero_byte"},
        {QString("rtl") + QChar(0x202e) + "fdp.exe", "rtl_fdp.exe"},
        {"nome com fim. . .", "nome com fim"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"Com1.tar.gz", "_Com1.tar.gz"},
        {"console.txt", "console.txt"},
        {"", "arquivo"},
        {".", "arquivo"},
        {"..", "arquivo"},
        {"   ", "arquivo"},
        {"ação çedilha.png", "ação çedilha.png"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(cleanFileName(in), out) << in.toStdString();

    // 304 characters come down to 200 by shortening the stem, leaving 196 letters and the
    // extension.
    const QString longName = QString(300, 'a') + ".pdf";
    const QString capped = cleanFileName(longName);
    EXPECT_EQ(capped.size(), 200);
    EXPECT_TRUE(capped.endsWith(".pdf"));
    // Long in bytes, not in characters: still fits a file system's name limit.
    const QString wide = cleanFileName(QString(150, QChar(0x00e7)) + ".txt");
    // This name has 154 characters, under the character cap, but each ç takes two bytes in UTF-8,
    // 304 in all, so the byte limit is what shortens it.
    EXPECT_LE(wide.toUtf8().size(), 230);
    EXPECT_TRUE(wide.endsWith(".txt"));
    const QString emoji = cleanFileName(QString::fromUtf8("\xF0\x9F\x98\x80").repeated(80));
    EXPECT_LE(emoji.toUtf8().size(), 230);
    // Each emoji is two UTF-16 units and four bytes. As 230 is not a multiple of four, the cut
    // must step back to a whole character instead of leaving half a surrogate pair.
    EXPECT_FALSE(emoji.back().isHighSurrogate());
}

TEST(MediaHelpers, NumberedNamesKeepTheExtension)
{
    using mw::storage::numberedName;
    // Number 0 leaves the name as it is. Higher numbers go before the last dot, and a leading dot
    // does not start an extension here, unlike in the MIME table.
    EXPECT_EQ(numberedName("a_b.txt", 0), "a_b.txt");
    EXPECT_EQ(numberedName("a_b.txt", 1), "a_b (1).txt");
    EXPECT_EQ(numberedName("pack.tar.gz", 2), "pack.tar (2).gz");
    EXPECT_EQ(numberedName(".bashrc", 1), ".bashrc (1)");
    EXPECT_EQ(numberedName("semponto", 3), "semponto (3)");
}

TEST(MediaHelpers, DownloadFolderIsTheSystemDownloadsFolder)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // QFile does not create missing folders, so this must come before the open below.
    QDir(home.path()).mkpath("config");
    QFile dirs(home.path() + "/config/user-dirs.dirs");
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write(QString("XDG_DOWNLOAD_DIR=\"%1/Baixados\"\n").arg(home.path()).toUtf8());
    // Closing flushes the text to disk before the folder lookup reads it.
    dirs.close();
    QDir(home.path()).mkpath("Baixados");
    // The environment belongs to the whole process, so the earlier value is kept and put back for
    // the tests that run later.
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    EXPECT_EQ(mw::storage::downloadFolder(), home.path() + "/Baixados/Murmelwick");
    qputenv("XDG_CONFIG_HOME", old);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
