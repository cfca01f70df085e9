// Attachments, avatars and downloads through the storage service.
#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/http_errors.h"
#include "backend/records_json.h"
#include "backend/storage_files.h"
#include "backend/storage_shared.h"
#include "backend/storage_upload.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace mw {

namespace {

constexpr qint64 kSignedUrlLifetime = 3600; // seconds asked of the service
constexpr qint64 kSignedUrlCacheMs = 3000 * 1000;
constexpr int kUploadTimeoutMs = 120000;
constexpr int kDownloadIdleTimeoutMs = 60000;
constexpr qint64 kDownloadReadBufferBytes = 1024 * 1024;

const QByteArray kJson = QByteArrayLiteral("application/json");

// The key is percent-encoded except for its slashes, which separate folders: "a b/c.png" in the
// bucket "attachments" ends as "attachments/a%20b/c.png". Pass the key unencoded, or it is encoded
// twice.
QString objectPath(const QString &prefix, const QString &bucket, const QString &key)
{
    return prefix + bucket + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(key, "/"));
}

// For RPCs that answer with a table of one row. A reply that is no list, an empty list or a first
// element that is no object throws DecodeError naming the RPC; further rows are ignored.
QJsonObject firstRow(const QJsonValue &reply, const char *what)
{
    if (!reply.isArray() || reply.toArray().isEmpty() || !reply.toArray().first().isObject())
        throw DecodeError(QStringLiteral("%1: expected a list with one row").arg(QLatin1String(what)));
    return reply.toArray().first().toObject();
}

// Connection-level failures always read as "no connection"; the rest as the client's own.
TransportError transportErrorOf(QNetworkReply *reply)
{
    return TransportError(reply->errorString(), int(reply->error()), isSocketLevelError(int(reply->error())));
}

// Built outside the coroutines: brace-initialised lists inside them trip the compiler.
using Headers = QList<std::pair<QByteArray, QByteArray>>;
Headers jsonHeaders() { return {{"Content-Type", kJson}}; }
Headers uploadHeaders(const QByteArray &contentType)
{
    return {{"Content-Type", contentType}, {"cache-control", "max-age=3600"}, {"x-upsert", "false"}};
}
QByteArray prefixesBody(const QStringList &paths)
{
    return QJsonDocument(QJsonObject{{"prefixes", QJsonArray::fromStringList(paths)}}).toJson(QJsonDocument::Compact);
}
QJsonObject one(const char *key, const QJsonValue &value)
{
    QJsonObject o;
    o.insert(QLatin1String(key), value);
    return o;
}

// One entry serves both a request still running and its finished URL, so callers who ask at the
// same time share one request. The expiry counts from the moment of asking, not from the answer.
struct SignedEntry {
    storage::SharedResult<QString> result;
    qint64 expiresAtMs = 0;
};

// Shared by every screen and client of the process: a signed URL works for whoever holds it.
QHash<QString, SignedEntry> &signedCache()
{
    static QHash<QString, SignedEntry> cache;
    return cache;
}

QByteArray encodeAvatarPng(const QString &localPath)
{
    QImageReader reader(localPath);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        throw PlainError(reader.errorString());
    const int width = std::min(image.width(), 512);
    const QImage scaled = width == image.width() ? image : image.scaledToWidth(width, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!scaled.save(&buf, "PNG") || png.isEmpty())
        throw PlainError(QStringLiteral("Não consegui processar essa imagem."));
    return png;
}

// The downloaded bytes go to "<name>.part" first; the name is taken only when complete.
class DownloadTarget {
public:
    DownloadTarget(QString folder, QString cleanName) : m_folder(std::move(folder)), m_clean(std::move(cleanName)) {}

    // Creates the partial file exclusively under the first free number.
    bool reserve()
    {
        // Stops at the first number whose final name is free and whose partial file could be
        // created; after 10000 tries, for instance in a folder that cannot be written, it gives up
        // with false.
        for (int n = 0; n < 10000; ++n) {
            const QString candidate = m_folder + QLatin1Char('/') + storage::numberedName(m_clean, n);
            if (!insideFolder(candidate) || QFileInfo::exists(candidate))
                continue;
            auto file = std::make_unique<QFile>(candidate + QStringLiteral(".part"));
            // NewOnly fails when the partial file exists, so two downloads of the same name
            // running together get different numbers instead of writing into one file.
            if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                m_number = n;
                m_final = candidate;
                m_part = std::move(file);
                return true;
            }
        }
        return false;
    }

    QFile *file() const { return m_part.get(); }

    // Gives the file its name; when that name was taken meanwhile, the next free one.
    std::optional<QString> commit()
    {
        const QString partPath = m_part->fileName();
        m_part->close();
        for (int n = m_number; n < m_number + 10000; ++n) {
            const QString candidate = m_folder + QLatin1Char('/') + storage::numberedName(m_clean, n);
            if (n != m_number
                && (QFileInfo::exists(candidate) || QFileInfo::exists(candidate + QStringLiteral(".part"))))
                continue;
            if (QFile::rename(partPath, candidate)) // never replaces an existing file
                return QDir::toNativeSeparators(QFileInfo(candidate).absoluteFilePath());
            if (!QFileInfo::exists(partPath))
                break;
        }
        discard();
        return std::nullopt;
    }

    // Failing paths need this call, because destroying the QFile closes it but leaves the partial
    // file on disk. Does nothing when reserve() never succeeded.
    void discard()
    {
        if (m_part) {
            m_part->close();
            m_part->remove();
        }
    }

private:
    bool insideFolder(const QString &path) const { return QFileInfo(path).absoluteDir() == QDir(m_folder); }

    QString m_folder;
    QString m_clean;
    QString m_final;
    int m_number = 0;
    // Null until reserve() succeeds; file() and commit() rely on it being set.
    std::unique_ptr<QFile> m_part;
};

} // namespace

// First step of sending a file: the ticket's path is where uploadFile() puts the bytes, and its id
// is what finalizeUpload() takes afterwards.
QCoro::Task<UploadTicket> BackendClient::requestUpload(QString conversationId, QString mime, QString name, qint64 size)
{
    QJsonObject params;
    params.insert(QStringLiteral("p_conversation"), conversationId);
    params.insert(QStringLiteral("p_name"), name);
    params.insert(QStringLiteral("p_size"), size);
    params.insert(QStringLiteral("p_mime"), mime);
    const QJsonValue reply = co_await Wire::rpc(this, QStringLiteral("request_upload"), params);
    co_return fromJson<UploadTicket>(firstRow(reply, "request_upload"));
}

QCoro::Task<void> BackendClient::uploadFile(QString storagePath, QString localPath, QString contentType,
                                            ProgressFn progress, QObject *owner)
{
    // Sent straight from the file as the connection takes it, a block at a time: a large
    // file is never read whole, nor on the event loop's time in one go.
    auto file = std::make_unique<QFile>(localPath);
    if (!file->open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Não consegui ler o arquivo: ") + file->errorString());
    // Report only real byte counts, and the whole size once the service has the file.
    const qint64 total = file->size();
    ProgressFn report;
    if (progress)
        report = [progress](qint64 done, qint64 all) {
            if (all > 0)
                progress(done, all);
        };
    const HttpReply reply = co_await requestFromFile(
        "POST", objectPath(QStringLiteral("/storage/v1/object/"), QStringLiteral("attachments"), storagePath),
        uploadHeaders(contentType.toUtf8()), file.get(), kUploadTimeoutMs, report, owner);
    if (reply.status != 200)
        throw storageErrorFrom(reply);
    if (progress)
        progress(total, total);
}

QCoro::Task<QString> BackendClient::finalizeUpload(QString attachmentId)
{
    const QJsonValue reply =
        co_await Wire::rpc(this, QStringLiteral("finalize_upload"), one("p_attachment", attachmentId));
    if (!reply.isString())
        throw DecodeError(QStringLiteral("finalize_upload: expected a text"));
    co_return reply.toString();
}

// Best effort: the reply's status is not looked at and exceptions are swallowed, so callers cannot
// learn from this whether the files are gone. The paths travel in the body and therefore stay
// unencoded.
QCoro::Task<void> BackendClient::removeFiles(QStringList storagePaths)
{
    if (storagePaths.isEmpty())
        co_return;
    try {
        co_await request("DELETE", QStringLiteral("/storage/v1/object/attachments"), jsonHeaders(),
                         prefixesBody(storagePaths));
    } catch (...) {
    }
}

QCoro::Task<AttachmentLimits> BackendClient::attachmentLimits()
{
    const QJsonValue reply = co_await Wire::rpc(this, QStringLiteral("attachment_limits"));
    co_return fromJson<AttachmentLimits>(firstRow(reply, "attachment_limits"));
}

namespace {

// Runs apart from its callers; they await the shared result.
QCoro::Task<void> fetchSignedUrl(QPointer<BackendClient> client, QString key, QString storagePath,
                                 storage::SharedResult<QString> result)
{
    try {
        if (!client)
            throw PlainError(QStringLiteral("Você não está logado."));
        const QByteArray body = QJsonDocument(one("expiresIn", kSignedUrlLifetime)).toJson(QJsonDocument::Compact);
        const QUrl base = client->projectUrl();
        const HttpReply reply = co_await GatewayAccess::request(
            client, "POST",
            objectPath(QStringLiteral("/storage/v1/object/sign/"), QStringLiteral("attachments"), storagePath),
            jsonHeaders(), body);
        if (reply.status != 200)
            throw storageErrorFrom(reply);
        const QJsonObject o = QJsonDocument::fromJson(reply.body).object();
        const QString signedPath = o.value("signedURL").toString();
        if (signedPath.isEmpty())
            throw DecodeError(QStringLiteral("signed URL missing from the reply"));
        QString root = base.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
        while (root.endsWith('/'))
            root.chop(1);
        const QUrl url(root + QStringLiteral("/storage/v1") + signedPath, QUrl::TolerantMode);
        result.setValue(url.toString(QUrl::FullyEncoded));
    } catch (...) {
        // Forget the failure so that the next caller asks again.
        auto &cache = signedCache();
        auto it = cache.find(key);
        if (it != cache.end() && it->result.sameAs(result))
            cache.erase(it);
        result.setError(std::current_exception());
    }
}

} // namespace

QCoro::Task<QString> BackendClient::signedUrl(QString storagePath)
{
    const QString key = m_url.toString() + QLatin1Char('|') + storagePath;
    auto &cache = signedCache();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto it = cache.constFind(key);
    if (it != cache.cend() && it->expiresAtMs > now) {
        // A copy, because other callers may insert into or erase from the hash during the wait,
        // which would leave the iterator dangling.
        const storage::SharedResult<QString> pending = it->result;
        const Busy busy(this);
        co_return co_await pending;
    }
    // Entries that are still valid or still awaited are kept, so the cache can stay above 2000.
    if (cache.size() > 2000) {
        // Drop what has expired, so a long session does not collect every URL it ever saw.
        for (auto e = cache.begin(); e != cache.end();)
            e = (e->expiresAtMs <= now && e->result.isDone()) ? cache.erase(e) : std::next(e);
    }
    SignedEntry entry;
    entry.expiresAtMs = now + kSignedUrlCacheMs;
    // Inserted before the fetch starts: the coroutine runs at once up to its first wait, and if it
    // fails there, its handler must find the entry to remove it.
    cache.insert(key, entry);
    // The returned task is dropped on purpose; the fetch continues without it and delivers through
    // the shared result, even if this caller goes away.
    fetchSignedUrl(QPointer<BackendClient>(this), key, storagePath, entry.result);
    const storage::SharedResult<QString> result = entry.result;
    const Busy busy(this);
    co_return co_await result;
}

QCoro::Task<QString> BackendClient::downloadAttachment(QString storagePath, QString fileName, ProgressFn progress,
                                                       qint64 declaredSize, QObject *owner)
{
    const bool bound = owner != nullptr;
    const QPointer<QObject> guard(owner);
    const QString url = co_await signedUrl(storagePath);
    failIfOwnerGone(bound, guard);
    const QString folder = storage::downloadFolder();
    if (!QDir().mkpath(folder))
        throw PlainError(QStringLiteral("download_failed"));
    auto target = std::make_shared<DownloadTarget>(folder, storage::cleanFileName(fileName));
    if (!target->reserve())
        throw PlainError(QStringLiteral("download_failed"));

    QNetworkRequest req{QUrl(url, QUrl::StrictMode)};
    req.setTransferTimeout(kDownloadIdleTimeoutMs);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    failIfClosed();
    QPointer<QNetworkReply> reply = m_net->get(req);
    // A large file is held a chunk at a time, never whole in memory ahead of the disk; this also
    // keeps every progress step (and the chance to stop) below the whole file on a fast line.
    reply->setReadBufferSize(kDownloadReadBufferBytes);
    if (bound)
        QObject::connect(guard.data(), &QObject::destroyed, reply.data(), &QNetworkReply::abort);
    auto writeFailed = std::make_shared<bool>(false);
    // Progress is told from the bytes written, chunk by chunk: the reply's own progress
    // signal comes at most every 100 ms, too seldom for a bar on a fast line.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [r = reply.data(), target, writeFailed, progress] {
        // Only a 200 answer carries the file.
        if (r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        const QByteArray chunk = r->readAll();
        if (target->file()->write(chunk) != chunk.size())
            *writeFailed = true;
        if (progress) {
            const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
            progress(target->file()->pos(), length.isValid() ? length.toLongLong() : -1);
        }
    });
    {
        const Busy busy(this);
        co_await reply.data();
    }
    if (bound && !guard) { // its owner went: cut short, whatever the answer said so far
        if (reply)
            reply->deleteLater();
        target->discard();
        failIfOwnerGone(bound, guard);
    }
    if (!reply) {
        target->discard();
        throw PlainError(QStringLiteral("download_failed"));
    }
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 && reply->error() != QNetworkReply::NoError) {
        target->discard();
        throw transportErrorOf(reply);
    }
    if (status != 200 || reply->error() != QNetworkReply::NoError) {
        target->discard();
        throw PlainError(QStringLiteral("download_failed"));
    }
    const QByteArray rest = reply->readAll();
    if (!rest.isEmpty() && target->file()->write(rest) != rest.size())
        *writeFailed = true;
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 received = target->file()->size();
    const bool truncated =
        (declared.isValid() && declared.toLongLong() != received) || (declaredSize > 0 && declaredSize != received);
    if (*writeFailed || truncated || !target->file()->flush()) {
        target->discard();
        throw PlainError(QStringLiteral("download_failed"));
    }
    const std::optional<QString> saved = target->commit();
    if (!saved)
        throw PlainError(QStringLiteral("download_failed"));
    if (progress)
        progress(received, received);
    co_return *saved;
}

namespace {

QCoro::Task<QString> uploadPicture(BackendClient *client, QString bucket, QString owner, QString localPath)
{
    const QByteArray png = encodeAvatarPng(localPath);
    const QString key = owner + QStringLiteral("/avatar_") + QString::number(QDateTime::currentMSecsSinceEpoch())
                        + QStringLiteral(".png");
    const QUrl base = client->projectUrl();
    const HttpReply reply =
        co_await GatewayAccess::request(client, "POST", objectPath(QStringLiteral("/storage/v1/object/"), bucket, key),
                                        uploadHeaders("image/png"), png, kUploadTimeoutMs);
    if (reply.status != 200)
        throw storageErrorFrom(reply);
    QString root = base.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (root.endsWith('/'))
        root.chop(1);
    co_return root + objectPath(QStringLiteral("/storage/v1/object/public/"), bucket, key);
}

QCoro::Task<void> removePicture(BackendClient *client, QString bucket, QString url)
{
    const QString marker = QLatin1Char('/') + bucket + QLatin1Char('/');
    const qsizetype at = url.indexOf(marker);
    if (at < 0)
        co_return;
    QString key = url.mid(at + marker.size());
    const qsizetype q = key.indexOf('?');
    if (q >= 0)
        key.truncate(q);
    key = QUrl::fromPercentEncoding(key.toUtf8());
    if (key.isEmpty())
        co_return;
    try {
        co_await GatewayAccess::request(client, "DELETE", QStringLiteral("/storage/v1/object/") + bucket, jsonHeaders(),
                                        prefixesBody(QStringList(key)));
    } catch (...) {
    }
}

} // namespace

// The user's id is the folder of the picture, so without a signed-in user this throws before the
// image is even read.
QCoro::Task<QString> BackendClient::uploadAvatar(QString localImagePath)
{
    const std::optional<QString> me = userId();
    if (!me)
        throw PlainError(QStringLiteral("Você não está logado."));
    co_return co_await uploadPicture(this, QStringLiteral("avatars"), *me, localImagePath);
}

// The conversation's id takes the place of the user's as the folder, so a group's pictures lie
// together whoever uploads them.
QCoro::Task<QString> BackendClient::uploadGroupAvatar(QString conversationId, QString localImagePath)
{
    co_return co_await uploadPicture(this, QStringLiteral("group-avatars"), conversationId, localImagePath);
}

QCoro::Task<void> BackendClient::deleteAvatar(QString avatarUrl)
{
    co_await removePicture(this, QStringLiteral("avatars"), avatarUrl);
}

QCoro::Task<void> BackendClient::deleteGroupAvatar(QString groupAvatarUrl)
{
    co_await removePicture(this, QStringLiteral("group-avatars"), groupAvatarUrl);
}

} // namespace mw
