// Storage and call operations on the local stack: the three-step upload, signed URLs,
// downloads with progress and their names, avatars, the call procedures and the ICE list.
#include "media_test_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "backend/storage_files.h"
#include "backend/storage_progress.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <qcoro/qcoronetworkreply.h>

#include <gtest/gtest.h>

using namespace mw;
using namespace mwtest;

namespace {

// Downloads go to a folder of the test's own, through the XDG settings the system reads.
class DownloadsHere {
public:
    // Writes a user-dirs.dirs file that names the Downloads folder, then points XDG_CONFIG_HOME at
    // it. The variable belongs to the whole process, so a test that downloads creates its own
    // object before the first download.
    DownloadsHere()
    {
        QDir(dir.path()).mkpath("config");
        QDir(dir.path()).mkpath("Downloads");
        QFile f(dir.path() + "/config/user-dirs.dirs");
        f.open(QIODevice::WriteOnly);
        f.write(QString("XDG_DOWNLOAD_DIR=\"%1/Downloads\"\n").arg(dir.path()).toUtf8());
        f.close();
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    }
    // The folder inside Downloads where finished files are expected; the constructor creates only
    // its parent.
    QString folder() const { return dir.path() + "/Downloads/Murmelwick"; }
    QTemporaryDir dir;
};

// Writes the bytes and returns the full path. The QFile is closed as the function returns, so the
// content is on disk before a caller opens the path. Reusing a name replaces the earlier content.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.path() + "/" + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The URL is taken by value because a coroutine can outlive the caller's temporary; a reference
// could dangle after the first suspension.
QCoro::Task<std::pair<int, QByteArray>> httpGet(QString url)
{
    // Lives in the coroutine frame and so outlasts the co_await; destroying the manager earlier
    // would end the request.
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(url)));
    co_await reply;
    // Without any HTTP answer the attribute is missing and the status is 0, which callers testing
    // for "not 200" also accept.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    co_return std::make_pair(status, body);
}

// Runs both downloads at once and waits for the two of them.
QCoro::Task<QStringList> downloadTwice(BackendClient *c, QString path, QString name)
{
    // A QCoro task starts running when it is called, so both downloads are under way before the
    // first co_await. The results keep the order of the calls, whichever ends first.
    auto first = c->downloadAttachment(path, name);
    auto second = c->downloadAttachment(path, name);
    QStringList out;
    out << co_await first;
    out << co_await second;
    co_return out;
}

// One TURN Allocate over UDP with the long-term credentials of an ICE entry: the relay's
// answer says whether it accepts them. Returns the STUN message type of the final answer.
int turnAllocate(const QString &host, quint16 port, const QString &username, const QString &password)
{
    auto attr = [](quint16 type, const QByteArray &value) {
        QByteArray a;
        a.append(char(type >> 8)).append(char(type & 0xff));
        a.append(char(value.size() >> 8)).append(char(value.size() & 0xff));
        a.append(value);
        while (a.size() % 4)
            a.append(char(0));
        return a;
    };
    auto message = [&](const QByteArray &attrs, const QByteArray &integrityKey) {
        QByteArray m;
        m.append(char(0x00)).append(char(0x03)); // Allocate request
        const int len = attrs.size() + (integrityKey.isEmpty() ? 0 : 24);
        m.append(char(len >> 8)).append(char(len & 0xff));
        m.append(QByteArray::fromHex("2112a442"));
        m.append(QByteArray::fromHex("0102030405060708090a0b0c"));
        m.append(attrs);
        if (!integrityKey.isEmpty())
            m.append(attr(0x0008, QMessageAuthenticationCode::hash(m, integrityKey, QCryptographicHash::Sha1)));
        return m;
    };
    auto find = [](const QByteArray &m, quint16 type) -> QByteArray {
        int pos = 20;
        while (pos + 4 <= m.size()) {
            const quint16 t = quint16((quint8(m[pos]) << 8) | quint8(m[pos + 1]));
            const int len = (quint8(m[pos + 2]) << 8) | quint8(m[pos + 3]);
            if (t == type)
                return m.mid(pos + 4, len);
            pos += 4 + ((len + 3) / 4) * 4;
        }
        return {};
    };
    QUdpSocket sock;
    auto exchange = [&](const QByteArray &req) -> QByteArray {
        sock.writeDatagram(req, QHostAddress(host), port);
        if (!waitUntil([&] { return sock.hasPendingDatagrams(); }, 3000))
            return {};
        QByteArray reply(int(sock.pendingDatagramSize()), 0);
        sock.readDatagram(reply.data(), reply.size());
        return reply;
    };
    const QByteArray transport = attr(0x0019, QByteArray("\x11\0\0\0", 4));
    const QByteArray challenge = exchange(message(transport, {}));
    if (challenge.size() < 20)
        return -1;
    const QByteArray realm = find(challenge, 0x0014);
    const QByteArray nonce = find(challenge, 0x0015);
    const QByteArray key =
        QCryptographicHash::hash(username.toUtf8() + ":" + realm + ":" + password.toUtf8(), QCryptographicHash::Md5);
    const QByteArray attrs = transport + attr(0x0006, username.toUtf8()) + attr(0x0014, realm) + attr(0x0015, nonce);
    const QByteArray answer = exchange(message(attrs, key));
    if (answer.size() < 20)
        return -1;
    return (quint8(answer[0]) << 8) | quint8(answer[1]);
}

class MediaStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveStack())
            GTEST_SKIP() << "MW_API_URL is not set";
        ana = signUp("ana");
        bia = signUp("bia");
        conv = befriend(ana, bia);
        ASSERT_FALSE(conv.isEmpty());
    }

    // The three steps of an attachment; returns the ticket.
    UploadTicket upload(const QString &name, const QByteArray &bytes,
                        QList<std::pair<qint64, qint64>> *progress = nullptr)
    {
        const QString local = writeFile(files, "source.bin", bytes);
        const QString mime = Backend::mimeFor(name);
        UploadTicket t = run(ana->requestUpload(conv, mime, name, bytes.size()));
        EXPECT_FALSE(t.id.isEmpty());
        EXPECT_FALSE(t.path.contains(name)) << "the raw file name never becomes the object path";
        ProgressFn fn;
        if (progress)
            fn = [progress](qint64 d, qint64 t) { progress->append({d, t}); };
        run(ana->uploadFile(t.path, local, mime, fn));
        EXPECT_EQ(run(ana->finalizeUpload(t.id)), "ok");
        return t;
    }

    QTemporaryDir files;
    Person ana, bia;
    QString conv;
};

} // namespace

TEST_F(MediaStack, UploadSignedUrlAndDownloadsUnderSafeNames)
{
    DownloadsHere downloads;
    QByteArray bytes;
    for (int i = 0; i < 300000; ++i)
        bytes.append(char('a' + i % 26));
    QList<std::pair<qint64, qint64>> up;
    const UploadTicket t = upload("ata:reunião.txt", bytes, &up);
    ASSERT_FALSE(up.isEmpty());
    EXPECT_EQ(up.last().first, bytes.size());

    const QString id = Backend::newId();
    run(ana->sendMessage({t.id}, "segue a ata", conv, false, id));

    // Shared cache: the same URL for every caller within its lifetime.
    const QString url1 = run(bia->signedUrl(t.path));
    const QString url2 = run(bia->signedUrl(t.path));
    EXPECT_EQ(url1, url2);
    EXPECT_TRUE(url1.contains("token="));

    QList<std::pair<qint64, qint64>> down;
    TransferProgress progress;
    QObject::connect(&progress, &TransferProgress::progressed, [&](qint64 d, qint64 total) {
        down.append({d, total});
    });
    const QString saved = run(bia->downloadAttachment(t.path, "ata:reunião.txt", progress.callback()));
    EXPECT_EQ(QFileInfo(saved).fileName(), "ata_reunião.txt");
    EXPECT_EQ(QFileInfo(saved).absolutePath(), downloads.folder());
    EXPECT_EQ(readFile(saved), bytes);
    ASSERT_FALSE(down.isEmpty());
    EXPECT_EQ(down.last().first, bytes.size());

    // Two downloads of the same name at once never share a file.
    const QStringList twice = run(downloadTwice(bia.client.get(), t.path, "ata:reunião.txt"));
    ASSERT_EQ(twice.size(), 2);
    EXPECT_NE(twice.at(0), twice.at(1));
    QStringList names = {QFileInfo(twice.at(0)).fileName(), QFileInfo(twice.at(1)).fileName()};
    names.sort();
    EXPECT_EQ(names, (QStringList{"ata_reunião (1).txt", "ata_reunião (2).txt"}));
    for (const QString &p : twice)
        EXPECT_EQ(readFile(p), bytes);

    // A leading dot is not an extension.
    const QString dot1 = run(bia->downloadAttachment(t.path, ".env"));
    const QString dot2 = run(bia->downloadAttachment(t.path, ".env"));
    EXPECT_EQ(QFileInfo(dot1).fileName(), ".env");
    EXPECT_EQ(QFileInfo(dot2).fileName(), ".env (1)");
    // Names that address devices or folders stay plain files in the folder.
    EXPECT_EQ(QFileInfo(run(bia->downloadAttachment(t.path, "../CON. "))).fileName(), ".._CON");
    // A file whose length differs from the attachment's declared size is a failed download
    // and leaves nothing behind, even when the answer's own length matched.
    EXPECT_THROW(run(bia->downloadAttachment(t.path, "curta.txt", {}, bytes.size() + 1)), PlainError);
    EXPECT_FALSE(QFile::exists(downloads.folder() + "/curta.txt"));
    EXPECT_EQ(readFile(run(bia->downloadAttachment(t.path, "inteira.txt", {}, bytes.size()))), bytes);

    const QStringList left = QDir(downloads.folder()).entryList(QDir::Files | QDir::Hidden);
    for (const QString &f : left)
        EXPECT_FALSE(f.endsWith(".part")) << f.toStdString();
    EXPECT_EQ(left.size(), 7);
}

TEST_F(MediaStack, LargestUploadStreamsWithoutStallingTheEventLoop)
{
    DownloadsHere downloads;
    const AttachmentLimits limits = run(ana->attachmentLimits());
    QByteArray bytes(limits.maxFile, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (char &c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    // The event loop's longest gap while the file goes out.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    QList<std::pair<qint64, qint64>> up;
    const QString local = writeFile(files, "grande.bin", bytes);
    const UploadTicket t = run(ana->requestUpload(conv, "application/pdf", "grande.pdf", bytes.size()));
    tick.start();
    last = clock.elapsed();
    run(ana->uploadFile(t.path, local, "application/pdf", [&](qint64 d, qint64 total) { up.append({d, total}); }));
    tick.stop();
    EXPECT_EQ(run(ana->finalizeUpload(t.id)), "ok");
    EXPECT_LT(longest, 100) << "the event loop stood still for " << longest << " ms";
    RecordProperty("longest_stall_ms", int(longest));
    // Progress came in steps as the bytes left, not once at the end.
    ASSERT_GT(up.size(), 2);
    EXPECT_LT(up.first().first, bytes.size());
    EXPECT_EQ(up.last().first, bytes.size());

    run(ana->sendMessage({t.id}, "o arquivo grande", conv, false, Backend::newId()));
    const QString saved = run(bia->downloadAttachment(t.path, "grande.pdf", {}, bytes.size()));
    EXPECT_EQ(QCryptographicHash::hash(readFile(saved), QCryptographicHash::Sha256),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
}

TEST_F(MediaStack, AnUploadOrADownloadEndsWithItsOwner)
{
    QByteArray bytes(15 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7919 >> 3);
    const QString local = writeFile(files, "cancelada.bin", bytes);

    // The owner goes while the bytes are on their way: the call fails as cancelled.
    const UploadTicket t = run(ana->requestUpload(conv, "application/pdf", "cancelada.pdf", bytes.size()));
    auto *owner = new QObject;
    qint64 sentWhenCut = -1;
    ProgressFn cut = [&](qint64 done, qint64 total) {
        if (owner && done > 0 && done < total / 2) {
            sentWhenCut = done;
            owner->deleteLater();
            owner = nullptr;
        }
    };
    try {
        run(ana->uploadFile(t.path, local, "application/pdf", cut, owner));
        ADD_FAILURE() << "the upload went through after its owner was gone";
    } catch (const TransportError &e) {
        EXPECT_EQ(e.networkError(), int(QNetworkReply::OperationCanceledError)) << e.message().toStdString();
    }
    EXPECT_GT(sentWhenCut, 0) << "cut in the middle, not before or after";
    delete owner;
    // Nothing of it was stored: the ticket finds no object, and there is nothing to sign.
    EXPECT_EQ(run(ana->finalizeUpload(t.id)), "upload_missing");
    EXPECT_THROW(run(ana->signedUrl(t.path)), StorageError);

    // An owner gone before any byte left: nothing is sent at all.
    const UploadTicket t2 = run(ana->requestUpload(conv, "application/pdf", "nunca.pdf", bytes.size()));
    bool sentAny = false;
    auto *early = new QObject;
    auto task = ana->uploadFile(
        t2.path, local, "application/pdf", [&](qint64 done, qint64) { sentAny = sentAny || done > 0; }, early);
    delete early;
    EXPECT_THROW(run(std::move(task)), TransportError);
    EXPECT_FALSE(sentAny);
    EXPECT_EQ(run(ana->finalizeUpload(t2.id)), "upload_missing");

    // Kept alive, an owner lets the file through whole.
    QObject stand;
    const UploadTicket t3 = run(ana->requestUpload(conv, "application/pdf", "inteira.pdf", bytes.size()));
    run(ana->uploadFile(t3.path, local, "application/pdf", {}, &stand));
    EXPECT_EQ(run(ana->finalizeUpload(t3.id)), "ok");

    // A download ends with its owner too, and leaves nothing in the folder.
    DownloadsHere downloads;
    run(ana->sendMessage({t3.id}, "inteira", conv, false, Backend::newId()));
    auto *reader = new QObject;
    try {
        run(bia->downloadAttachment(
            t3.path, "inteira.pdf",
            [&](qint64 done, qint64 total) {
                if (reader && done > 0 && done < total) {
                    reader->deleteLater();
                    reader = nullptr;
                }
            },
            bytes.size(), reader));
        ADD_FAILURE() << "the download went through after its owner was gone";
    } catch (const TransportError &e) {
        EXPECT_EQ(e.networkError(), int(QNetworkReply::OperationCanceledError)) << e.message().toStdString();
    }
    delete reader;
    EXPECT_TRUE(QDir(downloads.folder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(MediaStack, SignedUrlCacheKeepsUrlsAndForgetsFailures)
{
    const QByteArray bytes(2048, 'z');
    const QString local = writeFile(files, "later.bin", bytes);
    // The ticket fixes the object's path before anything is stored there, which lets the test ask
    // for a URL too early.
    const UploadTicket t = run(ana->requestUpload(conv, "text/plain", "depois.txt", bytes.size()));
    // No object yet: the request fails, and the failure is not kept.
    EXPECT_THROW(run(ana->signedUrl(t.path)), StorageError);
    run(ana->uploadFile(t.path, local, "text/plain"));
    ASSERT_EQ(run(ana->finalizeUpload(t.id)), "ok");
    const QString url = run(ana->signedUrl(t.path));
    // Once removed, only a cached URL can still come back: no second request was made.
    run(ana->removeFiles({t.path}));
    EXPECT_EQ(run(ana->signedUrl(t.path)), url);
    // The cached text is unchanged, but the address no longer leads to the object.
    EXPECT_NE(run(httpGet(url)).first, 200);
}

TEST_F(MediaStack, RefusedAttachmentAndFailedDownload)
{
    DownloadsHere downloads;
    // Declared 100 bytes, stored 10: the backend refuses the object.
    const QString local = writeFile(files, "short.bin", QByteArray(10, 'x'));
    const UploadTicket t = run(ana->requestUpload(conv, "application/pdf", "doc.pdf", 100));
    run(ana->uploadFile(t.path, local, "application/pdf"));
    // A refused object comes back as an answer other than "ok", not as an exception, so callers
    // have to look at the value.
    const QString answer = run(ana->finalizeUpload(t.id));
    EXPECT_NE(answer, "ok");
    run(ana->removeFiles({t.path}));
    // An empty list is accepted and does nothing.
    run(ana->removeFiles({}));

    // The object is gone: signing fails, and the failure is not kept for the next caller.
    EXPECT_THROW(run(ana->signedUrl(t.path)), StorageError);
    EXPECT_THROW(run(ana->signedUrl(t.path)), StorageError);
    EXPECT_THROW(run(ana->downloadAttachment(t.path, "doc.pdf")), StorageError);
    // A failed download leaves neither the file nor a hidden or partial one.
    EXPECT_TRUE(QDir(downloads.folder()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // Refusals of the ticket reach the caller as codes.
    try {
        // The line after this call is reached only if nothing was thrown. An exception of another
        // type is not caught here and fails the test as well.
        run(ana->requestUpload(conv, "application/octet-stream", "setup.exe", 10));
        ADD_FAILURE() << "a blocked type was accepted";
    } catch (const DatabaseError &e) {
        EXPECT_TRUE(e.message().contains("file_type_blocked")) << e.message().toStdString();
    }
    try {
        // One byte over the limit of 15728640, which is 15 times 1024 times 1024.
        run(ana->requestUpload(conv, "application/pdf", "big.pdf", 15728641));
        ADD_FAILURE() << "an oversized file was accepted";
    } catch (const DatabaseError &e) {
        EXPECT_TRUE(e.message().contains("file_too_large")) << e.message().toStdString();
    }
    const AttachmentLimits limits = run(ana->attachmentLimits());
    EXPECT_EQ(limits.maxFile, 15728640);
}

TEST_F(MediaStack, AvatarIsResizedPublicAndRemovable)
{
    QImage big(1200, 600, QImage::Format_RGB32);
    big.fill(Qt::darkCyan);
    const QString path = files.path() + "/grande.jpg";
    ASSERT_TRUE(big.save(path, "JPG"));

    const QString url = run(ana->uploadAvatar(path));
    // The path contains the owner's id, and its public prefix lets the plain GET below work
    // without a token.
    EXPECT_TRUE(url.contains("/storage/v1/object/public/avatars/" + ana.id + "/avatar_")) << url.toStdString();
    // The source was a JPEG; the stored picture is a PNG whatever came in.
    EXPECT_TRUE(url.endsWith(".png"));
    auto [status, body] = run(httpGet(url));
    ASSERT_EQ(status, 200);
    const QImage got = QImage::fromData(body, "PNG");
    // The longer side shrinks to 512 and the ratio is kept: 600 times 512 / 1200 is 256.
    EXPECT_EQ(got.width(), 512);
    EXPECT_EQ(got.height(), 256);

    QImage small(100, 80, QImage::Format_RGB32);
    small.fill(Qt::red);
    const QString smallPath = files.path() + "/pequena.png";
    small.save(smallPath, "PNG");
    const QString group = run(ana->createGroup("Fotos", {bia.id}));
    const QString gurl = run(ana->uploadGroupAvatar(group, smallPath));
    auto [gstatus, gbody] = run(httpGet(gurl));
    ASSERT_EQ(gstatus, 200);
    // A picture already below the limit keeps its size and is not enlarged.
    EXPECT_EQ(QImage::fromData(gbody, "PNG").width(), 100);

    run(ana->deleteAvatar(url));
    // The public address must stop serving the picture at once, not merely vanish from a profile.
    EXPECT_NE(run(httpGet(url)).first, 200);
    run(ana->deleteGroupAvatar(gurl));
    EXPECT_NE(run(httpGet(gurl)).first, 200);
    run(ana->deleteAvatar("https://example.test/sem-marcador.png")); // nothing to do, no failure

    const QString broken = writeFile(files, "quebrada.png", "not an image");
    EXPECT_THROW(run(ana->uploadAvatar(broken)), PlainError);
}

TEST_F(MediaStack, CallProcedures)
{
    const QString callId = Backend::newId();
    run(ana->callStartDirect(callId, conv, true));
    run(ana->callEndDirect(callId, "completed", 42));
    // Each side reports the end with its own duration, and the second report must be accepted
    // although the call has already ended.
    run(bia->callEndDirect(callId, "completed", 41));

    const QString group = run(ana->createGroup("Chamada", {bia.id}));
    const GroupCallJoin first = run(ana->callJoinGroup(group, true));
    EXPECT_TRUE(first.isNew);
    // The first to join creates the call; later ones enter the same one, so the id matches and
    // isNew is false.
    const GroupCallJoin second = run(bia->callJoinGroup(group, false));
    EXPECT_FALSE(second.isNew);
    EXPECT_EQ(second.callId, first.callId);
    run(bia->callHeartbeat(first.callId));

    const QList<ActiveCall> active = run(ana->activeCalls());
    // Just the group call is left here, because the direct one was ended above.
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active.first().conversationId, group);
    // Video follows the join that created the call; bia's join with false does not switch it off.
    EXPECT_TRUE(active.first().video);
    EXPECT_EQ(active.first().participants.size(), 2);

    run(bia->callLeaveGroup(first.callId));
    run(ana->callLeaveGroup(first.callId));
    // The call ends when its last participant leaves, without a separate step to close it.
    EXPECT_TRUE(run(ana->activeCalls()).isEmpty());

    const QList<CallHistoryEntry> history = run(ana->myCallHistory());
    bool direct = false, grouped = false;
    for (const CallHistoryEntry &h : history) {
        // Combining over the whole list makes the check independent of the order and of how many
        // entries the history holds.
        direct |= !h.isGroup() && h.conversationId == conv;
        grouped |= h.isGroup() && h.conversationId == group;
    }
    EXPECT_TRUE(direct);
    EXPECT_TRUE(grouped);
    run(ana->clearCallHistory());
    EXPECT_TRUE(run(ana->myCallHistory()).isEmpty());
    EXPECT_FALSE(run(bia->myCallHistory()).isEmpty()) << "clearing is for the caller only";
}

TEST_F(MediaStack, IceServersComeFromTheStacksRelay)
{
    const QList<IceServer> servers = run(ana->iceServers());
    // Counts relay URLs, not server entries, because one entry can hold several; the diagnostic
    // sentence below must name the same number.
    int relays = 0;
    for (const IceServer &s : servers) {
        for (const QString &u : s.urls)
            if (u.startsWith("turn")) {
                ++relays;
                EXPECT_TRUE(s.username);
                EXPECT_TRUE(s.credential);
                // The port is compared only when the environment names one.
                if (!env("MW_TURN_PORT").isEmpty())
                    EXPECT_TRUE(u.contains(":" + env("MW_TURN_PORT"))) << u.toStdString();
            }
    }
    EXPECT_GT(relays, 0);

    // The relay accepts the credentials: an authenticated Allocate succeeds, a wrong
    // password is refused.
    int tried = 0;
    for (const IceServer &s : servers) {
        for (const QString &text : s.urls) {
            // turnAllocate speaks plain UDP, so TLS and TCP addresses cannot be tried this way.
            if (!text.startsWith("turn:") || !text.contains("transport=udp"))
                continue;
            const QUrl parsed("turn://" + text.mid(5));
            const QString user = s.username.value_or(QString());
            const QString pass = s.credential.value_or(QString());
            EXPECT_EQ(turnAllocate(parsed.host(), quint16(parsed.port()), user, pass), 0x0103) << text.toStdString();
            // Everything except the password is the same, so this refusal shows that the relay
            // really checks it.
            EXPECT_EQ(turnAllocate(parsed.host(), quint16(parsed.port()), user, pass + "x"), 0x0113);
            ++tried;
        }
    }
    // Without this, a list with no UDP relay would pass although nothing had been tried.
    EXPECT_GT(tried, 0);
    // Cached for six hours: the same credentials again, although fresh ones would carry a
    // later expiry by now.
    mwtest::pump(1100);
    EXPECT_EQ(run(ana->iceServers()), servers);

    const QString diag = run(ana->turnDiagnostic());
    EXPECT_TRUE(diag.startsWith("O servidor de chamadas (TURN) está funcionando.")) << diag.toStdString();
    EXPECT_TRUE(diag.contains(QString("Recebi %1 endereços de retransmissão.").arg(relays))) << diag.toStdString();
}

TEST(MediaOffline, IceFallbackAndDiagnosticWithoutAService)
{
    // Nothing listens on this port.
    BackendClient c(QUrl("http://127.0.0.1:9"), "anon", BackendClient::Persistence::memory);
    // A failing service does not throw here: the caller receives a single STUN entry, which can
    // find addresses but cannot relay.
    const QList<IceServer> servers = run(c.iceServers());
    ASSERT_EQ(servers.size(), 1);
    const QStringList urls = servers.first().urls;
    ASSERT_FALSE(urls.isEmpty());
    for (const QString &u : urls)
        EXPECT_TRUE(u.startsWith("stun:"));
    // The diagnostic tells the user about the failure that iceServers covers with its fallback.
    const QString diag = run(c.turnDiagnostic());
    EXPECT_TRUE(diag.startsWith("Não consegui testar: ")) << diag.toStdString();
}

TEST(MediaOffline, FeedWhileSignedOutIsNamedAnonAndCancelRemovesIt)
{
    BackendClient c(QUrl("http://127.0.0.1:9"), "anon", BackendClient::Persistence::memory);
    bool called = false;
    QObject owner;
    // A separate owner for one feed, so that it can be destroyed while the other two live on.
    auto *shortLived = new QObject;
    CancelFn cancel = c.watchMessages(&owner, [&](const ChatMessage &) { called = true; }, {});
    CancelFn calls = c.watchCalls(&owner, [&] { called = true; });
    CancelFn contacts = c.watchContacts(shortLived, [&] { called = true; });
    // The three feeds share the reader's own private topic.
    ASSERT_EQ(c.realtime()->channels().size(), 1);
    EXPECT_EQ(c.realtime()->channels().at(0)->name(), "user:anon");
    EXPECT_TRUE(c.realtime()->channels().at(0)->config().isPrivate);
    // An owner destroyed without cancelling takes its feed with it; the topic stays for the others.
    delete shortLived;
    mwtest::pump(50);
    EXPECT_EQ(c.realtime()->channels().size(), 1);
    contacts(); // harmless after the owner's end
    cancel();
    // One feed, the calls one, still uses the topic, so the channel has to remain.
    EXPECT_EQ(c.realtime()->channels().size(), 1);
    calls();
    // The channel goes with its last feed; the removal may need a turn of the event loop, hence
    // the wait.
    EXPECT_TRUE(waitUntil([&] { return c.realtime()->channels().isEmpty(); }));
    EXPECT_FALSE(called);
}

TEST(MediaOffline, SilentFunctionFallsBackWithinItsWait)
{
    // Accepts the connection and never answers.
    QTcpServer silent;
    // Port 0 lets the system choose a free port, which is read back below.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    // Taking the connections without writing to them keeps the client waiting until its own time
    // limit ends the request.
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { held << silent.nextPendingConnection(); });
    BackendClient c(QUrl(QString("http://127.0.0.1:%1").arg(silent.serverPort())), "anon",
                    BackendClient::Persistence::memory);
    QElapsedTimer t;
    t.start();
    const QList<IceServer> servers = run(c.iceServers());
    const qint64 iceMs = t.elapsed();
    ASSERT_EQ(servers.size(), 1);
    EXPECT_TRUE(servers.first().urls.first().startsWith("stun:"));
    // The lower bound shows that the client really waited and did not fail early; the upper one
    // keeps a dead service from delaying a call for long.
    EXPECT_GE(iceMs, 4500);
    EXPECT_LT(iceMs, 7000);
    t.restart();
    const QString diag = run(c.turnDiagnostic());
    EXPECT_TRUE(diag.startsWith("Não consegui testar: ")) << diag.toStdString();
    // The diagnostic allows more time than iceServers: at least 7.5 seconds here against 4.5
    // above.
    EXPECT_GE(t.elapsed(), 7500);
    EXPECT_LT(t.elapsed(), 10000);
}

int main(int argc, char **argv)
{
    // Must be set before the application object, which picks its platform plugin on construction;
    // offscreen lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
