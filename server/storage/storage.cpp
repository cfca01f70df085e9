#include "storage/storage.h"

#include "core/context.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/http.h"
#include "rest/schemalisten.h"
#include "rest/sqlbuild.h"
#include "storage/objectkey.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace mws {

namespace {

using namespace storage;

Q_LOGGING_CATEGORY(lcStorage, "mw.storage")

// Client errors answer HTTP 400 with the real status as the string statusCode, as the hosted service does.
struct StorageError : std::runtime_error {
    int http;
    QByteArray statusCode, code, error;
    QString message;
    StorageError(int h, QByteArray sc, QByteArray c, QByteArray e, QString m)
        : std::runtime_error(m.toStdString()), http(h), statusCode(sc), code(c), error(e), message(m)
    {
    }
};

StorageError clientError(QByteArray sc, QByteArray code, QByteArray error, QString message)
{
    return StorageError(400, sc, code, error, message);
}
StorageError noSuchKey() { return clientError("404", "NoSuchKey", "not_found", QStringLiteral("Object not found")); }
StorageError noSuchBucket()
{
    return clientError("404", "NoSuchBucket", "Bucket not found", QStringLiteral("Bucket not found"));
}
StorageError invalidKey(const QString &key)
{
    return clientError("400", "InvalidKey", "InvalidKey", QStringLiteral("Invalid key: %1").arg(key));
}
StorageError invalidRequest(const QString &m) { return clientError("400", "InvalidRequest", "Invalid Request", m); }
StorageError internalError()
{
    return StorageError(500, "500", "InternalError", "Internal Server Error", QStringLiteral("Internal Server Error"));
}

StorageError fromPg(const PgError &e)
{
    const QByteArray &s = e.sqlstate;
    const QString msg = QString::fromUtf8(e.message.isEmpty() ? QByteArray(e.what()) : e.message);
    if (s == "42501")
        return clientError("403", "AccessDenied", "Unauthorized", msg);
    if (s == "23505")
        return clientError("409", "KeyAlreadyExists", "Duplicate", QStringLiteral("The resource already exists"));
    if (s == "23503")
        return noSuchBucket();
    if (s == "54000")
        return clientError("413", "EntityTooLarge", "Payload too large", msg);
    if (s == "P0001" || s.startsWith("22") || s.startsWith("23"))
        return invalidRequest(msg);
    qCWarning(lcStorage) << "database error" << s << msg;
    return internalError();
}

HttpResponse errorResponse(const StorageError &e)
{
    QJsonObject o{{QStringLiteral("statusCode"), QString::fromLatin1(e.statusCode)},
                  {QStringLiteral("code"), QString::fromLatin1(e.code)},
                  {QStringLiteral("error"), QString::fromLatin1(e.error)},
                  {QStringLiteral("message"), e.message}};
    return HttpResponse::json(e.http, o);
}

// HTTP dates are in GMT with English day and month names whatever the machine's settings, hence
// the conversion to UTC and the C locale. The inner quotes keep GMT as literal text.
QString httpDate(const QDateTime &t)
{
    return QLocale::c().toString(t.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

struct Bucket {
    QString id;
    bool isPublic = false;
    qint64 sizeLimit = 0; // 0: none
    QStringList allowedMime;
};

// A request body after readBody, in the same shape for multipart and raw uploads. userMetadata is
// JSON text, and its default null is the one value other than an object that readBody lets pass.
struct Upload {
    QByteArray data, mime, cacheControl;
    QByteArray userMetadata = "null";
};

class StorageService {
public:
    explicit StorageService(ServerContext &c) : c_(c)
    {
        root_ = QDir(c_.config.dataDir()).filePath(QStringLiteral("storage"));
        maxFile_ = c_.config.value(QStringLiteral("storage/max_file_size"), qint64(50) * 1024 * 1024).toLongLong();
        // Private buckets' bytes are for this service only, not for other accounts of the machine.
        maxSignedSecs_ =
            c_.config.value(QStringLiteral("storage/max_signed_url_expiry"), qint64(7) * 86400).toLongLong();
        QDir().mkpath(root_);
        QFile::setPermissions(root_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Tickets never finalised, and their objects, go after an hour.
        const int every = c_.config.value(QStringLiteral("storage/reap_interval_seconds"), 300).toInt();
        if (every > 0) {
            reaper_.setInterval(every * 1000);
            QObject::connect(&reaper_, &QTimer::timeout, &reaper_, [this] { reapStaleUploads(); });
            reaper_.start();
        }
        // Files of removed accounts, groups and messages: at once when the database says some are
        // queued, and on a timer for notes missed while the service was away. The same timer purges
        // access records past their keeping time.
        const int sweep = c_.config.value(QStringLiteral("storage/cleanup_interval_seconds"), 600).toInt();
        if (sweep > 0) {
            sweeper_.setInterval(sweep * 1000);
            QObject::connect(&sweeper_, &QTimer::timeout, &sweeper_, [this] {
                removeTrashedFiles();
                purgeAccessRecords();
            });
            sweeper_.start();
            trashNotes_ = std::make_unique<rest::SchemaListener>(c_.db->conninfo(), nullptr,
                                                                 QByteArrayLiteral("storage_cleanup"));
            QObject::connect(trashNotes_.get(), &rest::SchemaListener::reload, trashNotes_.get(),
                             [this] { removeTrashedFiles(); });
            trashNotes_->start();
        }
    }

    // Removes the queued objects, rows and bytes, batch by batch; a note that arrives meanwhile runs it once more.
    QCoro::Task<void> removeTrashedFiles()
    {
        if (cleaning_) {
            cleanAgain_ = true;
            co_return;
        }
        cleaning_ = true;
        int removed = 0;
        do {
            cleanAgain_ = false;
            try {
                for (;;) {
                    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
                    QList<PgStatement> statements;
                    PgStatement allowDelete;
                    allowDelete.sql = "select set_config('storage.allow_delete_query', 'true', true)";
                    statements.append(allowDelete);
                    PgStatement batch;
                    batch.sql = "with b as (select * from public.storage_cleanup_batch(500)), "
                                "d as (delete from storage.objects o using b where o.bucket_id = b.bucket_id and "
                                "o.name = b.name "
                                "returning o.bucket_id, o.name, o.version) "
                                "select bucket_id, name, version from d";
                    statements.append(batch);
                    const QList<PgResult> results = co_await conn->pipeline(statements);
                    const PgResult &r = results.last();
                    if (r.rows.isEmpty()) // nothing queued, or only objects already gone (their entries go next time)
                        break;
                    for (const auto &row : r.rows) {
                        if (!row[2])
                            continue;
                        const QString bucket = QString::fromUtf8(row[0].value_or(""));
                        const QString file = objectFile(root_, bucket, QString::fromUtf8(row[1].value_or("")),
                                                        QString::fromUtf8(*row[2]));
                        if (file.isEmpty() || !QFile::remove(file))
                            continue;
                        ++removed;
                        // Folders left empty go too (the uploads of this thread make theirs just before writing).
                        const QString top = QDir::cleanPath(root_ + u'/' + bucket);
                        for (QString dir = QFileInfo(file).absolutePath(); dir.startsWith(top + u'/');
                             dir = QFileInfo(dir).absolutePath())
                            if (!QDir().rmdir(dir))
                                break;
                    }
                }
            } catch (const std::exception &e) {
                qCWarning(lcStorage) << "removing the files of removed accounts and messages failed:" << e.what();
            }
        } while (cleanAgain_);
        cleaning_ = false;
        if (removed > 0)
            qCInfo(lcStorage) << "removed" << removed << "files of removed accounts, groups and messages";
    }

    QCoro::Task<void> purgeAccessRecords()
    {
        try {
            co_await c_.db->query("select private.purge_access_log()");
        } catch (const std::exception &e) {
            qCWarning(lcStorage) << "purging old access records failed:" << e.what();
        }
    }

    // Not a coroutine lambda: the timer calls this member, which starts the task.
    QCoro::Task<void> reapStaleUploads()
    {
        try {
            const PgResult r =
                co_await c_.db->query("select bucket_id, name, version from private.reap_stale_uploads()");
            for (const auto &row : r.rows) {
                const QString file =
                    objectFile(root_, QString::fromUtf8(row[0].value_or("")), QString::fromUtf8(row[1].value_or("")),
                               QString::fromUtf8(row[2].value_or("")));
                if (!file.isEmpty())
                    QFile::remove(file);
            }
            if (!r.rows.isEmpty())
                qCInfo(lcStorage) << "removed" << r.rows.size() << "objects of upload tickets never finalised";
        } catch (const std::exception &e) {
            qCWarning(lcStorage) << "removing stale uploads failed:" << e.what();
        }
    }

    QCoro::Task<HttpResponse> handle(HttpRequest req)
    {
        std::optional<StorageError> failure;
        try {
            co_return co_await serve(std::move(req));
        } catch (const StorageError &e) {
            failure = e;
        } catch (const ApiError &e) {
            failure = clientError("403", "AccessDenied", "Unauthorized", e.message);
        } catch (const PgUnavailable &) {
            failure = StorageError(503, "503", "DatabaseError", "Service Unavailable",
                                   QStringLiteral("database unavailable"));
        } catch (const PgError &e) {
            failure = fromPg(e);
        } catch (const std::exception &e) {
            qCWarning(lcStorage) << "request failed:" << e.what();
            failure = internalError();
        }
        co_return errorResponse(*failure);
    }

private:
    ServerContext &c_;
    QString root_;
    qint64 maxFile_ = 0, maxSignedSecs_ = 0;
    QTimer reaper_;
    QTimer sweeper_;
    std::unique_ptr<rest::SchemaListener> trashNotes_;
    bool cleaning_ = false, cleanAgain_ = false;

    // Splits "<bucket>/<key>" and validates both.
    static void split(const QString &rest, QString *bucket, QString *key, bool keyRequired = true)
    {
        const int slash = rest.indexOf(u'/');
        *bucket = slash < 0 ? rest : rest.left(slash);
        *key = slash < 0 ? QString() : rest.mid(slash + 1);
        if (!validBucketId(*bucket))
            throw noSuchBucket();
        if (keyRequired && !validObjectKey(*key))
            throw invalidKey(*key);
    }

    QCoro::Task<HttpResponse> serve(HttpRequest req)
    {
        const QString rel = req.path.mid(QStringLiteral("/storage/v1/").size());
        const QByteArray m = req.method;
        const bool get = m == "GET" || m == "HEAD";
        QString bucket, key;
        auto after = [&](const QString &prefix) { return rel.mid(prefix.size()); };
        if (rel.startsWith(QStringLiteral("object/sign/"))) {
            if (get) {
                split(after(QStringLiteral("object/sign/")), &bucket, &key);
                co_return co_await signedDownload(req, bucket, key);
            }
            if (m == "POST") {
                split(after(QStringLiteral("object/sign/")), &bucket, &key, false);
                if (key.isEmpty())
                    co_return co_await signMany(req, bucket);
                if (!validObjectKey(key))
                    throw invalidKey(key);
                co_return co_await sign(req, bucket, key);
            }
        } else if (rel.startsWith(QStringLiteral("object/public/")) && get) {
            split(after(QStringLiteral("object/public/")), &bucket, &key);
            co_return co_await publicDownload(req, bucket, key);
        } else if (rel.startsWith(QStringLiteral("object/authenticated/")) && get) {
            split(after(QStringLiteral("object/authenticated/")), &bucket, &key);
            co_return co_await download(req, bucket, key);
        } else if (rel.startsWith(QStringLiteral("object/list/")) && m == "POST") {
            split(after(QStringLiteral("object/list/")), &bucket, &key, false);
            co_return co_await list(req, bucket);
        } else if (rel.startsWith(QStringLiteral("object/"))) {
            split(after(QStringLiteral("object/")), &bucket, &key, false);
            if (key.isEmpty()) {
                if (m == "DELETE")
                    co_return co_await removeMany(req, bucket);
            } else {
                if (!validObjectKey(key))
                    throw invalidKey(key);
                if (m == "POST")
                    co_return co_await upload(req, bucket, key, req.header("x-upsert").trimmed().toLower() == "true");
                if (m == "PUT")
                    co_return co_await upload(req, bucket, key, true);
                if (get)
                    co_return co_await download(req, bucket, key);
                if (m == "DELETE")
                    co_return co_await removeOne(req, bucket, key);
            }
        } else if (rel == u"bucket" && get) {
            co_return co_await buckets(req, QString());
        } else if (rel.startsWith(QStringLiteral("bucket/")) && get) {
            co_return co_await buckets(req, after(QStringLiteral("bucket/")));
        }
        throw clientError("404", "NotFound", "Not Found",
                          QStringLiteral("Route %1:%2 not found").arg(QString::fromLatin1(m), req.path));
    }

    // Bucket settings are read outside the caller's rules, as the hosted service does.
    QCoro::Task<Bucket> loadBucket(QString id)
    {
        PgResult r = co_await c_.db->query(
            "select id, coalesce(public, false)::text, coalesce(file_size_limit, 0)::text, "
            "coalesce(array_to_json(allowed_mime_types), '[]')::text from storage.buckets where id = $1",
            params(id.toUtf8()));
        if (r.rows.isEmpty())
            throw noSuchBucket();
        Bucket b;
        b.id = id;
        b.isPublic = r.rows[0][1].value_or(QByteArray("false")) == "true";
        b.sizeLimit = r.rows[0][2].value_or(QByteArray("0")).toLongLong();
        for (const QJsonValue &v : QJsonDocument::fromJson(r.rows[0][3].value_or(QByteArray("[]"))).array())
            b.allowedMime << v.toString();
        co_return b;
    }

    // Hands over a connection with the caller's transaction still open, for upload, which needs
    // several statements and a file write before its commit. The receiver has to adopt the
    // transaction and commit it, or the work is rolled back.
    QCoro::Task<std::shared_ptr<PgConn>> begin(const Caller &caller, const HttpRequest &req)
    {
        std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
        // On a failure the connection goes back inside the transaction: the pool rolls it back.
        co_await c_.beginAs(*conn, caller, &req);
        // The third argument makes the setting last for this transaction only, so it doesn't stay
        // on the pooled connection for the next request.
        co_await conn->query("select set_config('storage.allow_delete_query', 'true', true)");
        co_return conn;
    }

    // One statement in the caller's transaction, committed, in one round trip; rolled back on failure.
    QCoro::Task<PgResult> runAs(const Caller &caller, const HttpRequest &req, QByteArray sql, QList<PgParam> params)
    {
        std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
        QList<PgStatement> statements;
        PgStatement allowDelete;
        allowDelete.sql = "select set_config('storage.allow_delete_query', 'true', true)";
        statements.append(allowDelete);
        PgStatement main;
        main.sql = sql;
        main.params = params;
        statements.append(main);
        // A failure leaves the transaction aborted; the pool rolls it back as the connection returns.
        QList<PgResult> results = co_await c_.runAs(*conn, caller, &req, statements);
        PgResult r;
        if (!results.isEmpty())
            r = results.last();
        co_return r;
    }

    Upload readBody(const HttpRequest &req) const
    {
        Upload u;
        const QByteArray ctype = req.header("content-type");
        if (ctype.trimmed().toLower().startsWith("multipart/form-data")) {
            QList<Part> parts;
            if (!parseMultipart(req.body, ctype, &parts))
                throw invalidRequest(QStringLiteral("Malformed multipart body"));
            const Part *file = nullptr;
            for (const Part &p : parts) {
                if (p.isFile && !file)
                    file = &p;
                else if (p.name == "cacheControl") {
                    bool ok = false;
                    const qint64 secs = p.data.trimmed().toLongLong(&ok);
                    u.cacheControl = ok ? "max-age=" + QByteArray::number(secs) : QByteArray("no-cache");
                } else if (p.name == "contentType")
                    u.mime = p.data.trimmed();
                else if (p.name == "metadata" || p.name == "userMetadata")
                    u.userMetadata = p.data;
            }
            if (!file)
                throw invalidRequest(QStringLiteral("No file was sent"));
            u.data = file->data;
            if (u.mime.isEmpty())
                u.mime = file->contentType;
        } else {
            u.data = req.body;
            u.mime = ctype.trimmed();
            u.cacheControl = req.header("cache-control").trimmed();
            const QByteArray meta = req.header("x-metadata").trimmed();
            if (!meta.isEmpty())
                u.userMetadata = QByteArray::fromBase64(meta);
        }
        if (u.mime.isEmpty())
            u.mime = "application/octet-stream";
        if (u.cacheControl.isEmpty())
            u.cacheControl = "no-cache";
        const QJsonDocument md = QJsonDocument::fromJson(u.userMetadata);
        if (u.userMetadata != "null" && !md.isObject())
            throw invalidRequest(QStringLiteral("User metadata must be a JSON object"));
        return u;
    }

    QCoro::Task<HttpResponse> upload(HttpRequest req, QString bucketId, QString key, bool upsert)
    {
        const Caller caller = co_await c_.resolveCaller(req);
        const Bucket bucket = co_await loadBucket(bucketId);
        const Upload u = readBody(req);
        const qint64 limit = bucket.sizeLimit > 0 ? qMin(bucket.sizeLimit, maxFile_) : maxFile_;
        if (limit > 0 && u.data.size() > limit)
            throw clientError("413", "EntityTooLarge", "Payload too large",
                              QStringLiteral("The object exceeded the maximum allowed size"));
        if (!mimeAllowed(QString::fromUtf8(u.mime), bucket.allowedMime))
            throw clientError("415", "InvalidMimeType", "invalid_mime_type",
                              QStringLiteral("mime type %1 is not supported").arg(QString::fromUtf8(u.mime)));
        // A bucket that limits types stores the type it checked: parameters would be served as sent.
        Upload stored = u;
        if (!bucket.allowedMime.isEmpty())
            stored.mime = u.mime.split(';').first().trimmed().toLower();

        const QString id = QString::fromLatin1(crypto::uuidV4());
        const QString version = QString::fromLatin1(crypto::uuidV4());
        const QString file = objectFile(root_, bucketId, key, version);
        if (file.isEmpty())
            throw invalidKey(key);
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        const QJsonObject metadata{
            {QStringLiteral("eTag"), QStringLiteral("\"%1\"").arg(QString::fromLatin1(
                                         QCryptographicHash::hash(u.data, QCryptographicHash::Md5).toHex()))},
            {QStringLiteral("size"), qint64(u.data.size())},
            {QStringLiteral("mimetype"), QString::fromUtf8(stored.mime)},
            {QStringLiteral("cacheControl"), QString::fromUtf8(u.cacheControl)},
            {QStringLiteral("lastModified"), now},
            {QStringLiteral("contentLength"), qint64(u.data.size())},
            {QStringLiteral("httpStatusCode"), 200}};
        const PgParam owner = caller.userId.isEmpty() ? PgParam() : PgParam(caller.userId.toUtf8());

        std::shared_ptr<PgConn> conn = co_await begin(caller, req);
        PgTransaction tx = PgTransaction::adopt(*conn);
        std::exception_ptr failure;
        bool written = false;
        std::optional<QByteArray> previous;
        try {
            if (upsert) {
                PgResult p =
                    co_await conn->query("select version from storage.objects where bucket_id = $1 and name = $2",
                                         params(bucketId.toUtf8(), key.toUtf8()));
                if (!p.rows.isEmpty())
                    previous = p.rows[0][0];
            }
            QByteArray sql =
                "insert into storage.objects (id, bucket_id, name, owner, owner_id, metadata, user_metadata, version) "
                "values ($1::uuid, $2, $3, $4::uuid, $5, $6::jsonb, $7::jsonb, $8)";
            if (upsert)
                sql +=
                    " on conflict (bucket_id, name) do update set owner = excluded.owner, owner_id = "
                    "excluded.owner_id, "
                    "metadata = excluded.metadata, user_metadata = excluded.user_metadata, version = excluded.version, "
                    "updated_at = now(), last_accessed_at = now()";
            co_await conn->query(sql, params(id.toUtf8(), bucketId.toUtf8(), key.toUtf8(), owner, owner,
                                             QJsonDocument(metadata).toJson(QJsonDocument::Compact), u.userMetadata,
                                             version.toUtf8()));
            // The row passed the rules: now the bytes, then the commit.
            writeFile(file, u.data);
            written = true;
            co_await tx.commit();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await tx.rollback();
            if (written)
                QFile::remove(file);
            std::rethrow_exception(failure);
        }
        if (previous && *previous != version.toUtf8()) {
            const QString old = objectFile(root_, bucketId, key, QString::fromUtf8(*previous));
            if (!old.isEmpty())
                QFile::remove(old);
        }
        // The id of an overwritten row stays the old one; answer the stored id.
        QString storedId = id;
        if (upsert) {
            PgResult r =
                co_await c_.db->query("select id::text from storage.objects where bucket_id = $1 and name = $2",
                                      params(bucketId.toUtf8(), key.toUtf8()));
            if (!r.rows.isEmpty() && r.rows[0][0])
                storedId = QString::fromUtf8(*r.rows[0][0]);
        }
        co_return HttpResponse::json(
            200, QJsonObject{{QStringLiteral("Id"), storedId}, {QStringLiteral("Key"), bucketId + u'/' + key}});
    }

    void writeFile(const QString &path, const QByteArray &data) const
    {
        // Slashes in a key become nested folders: a/b/c.png needs a/b inside the bucket's folder.
        // mkpath also succeeds when they exist already.
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            qCWarning(lcStorage) << "cannot create the folder of an object";
            throw internalError();
        }
        QSaveFile f(path);
        // QSaveFile writes to a temporary file and renames it in commit(), so a full disk or a
        // stop half-way leaves no partial object under the final name. A short write counts as a
        // failure, like a failed open or commit.
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
            qCWarning(lcStorage) << "cannot write an object:" << f.errorString();
            throw internalError();
        }
    }

    struct Found {
        QString version;
        QJsonObject metadata;
        QDateTime updated;
    };

    static QByteArray findSql()
    {
        return "select version, metadata::text, updated_at::text from storage.objects where bucket_id = $1 and name = "
               "$2";
    }

    static Found found(const PgResult &r)
    {
        if (r.rows.isEmpty())
            throw noSuchKey();
        Found f;
        f.version = QString::fromUtf8(r.rows[0][0].value_or(QByteArray("")));
        f.metadata = QJsonDocument::fromJson(r.rows[0][1].value_or(QByteArray("{}"))).object();
        f.updated = QDateTime::fromString(QString::fromUtf8(r.rows[0][2].value_or(QByteArray(""))).replace(u' ', u'T'),
                                          Qt::ISODate);
        return f;
    }

    HttpResponse serveFile(const HttpRequest &req, const QString &bucket, const QString &key, const Found &f,
                           bool withCacheControl) const
    {
        const QString path = objectFile(root_, bucket, key, f.version);
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
            throw noSuchKey();
        const qint64 size = file.size();
        const QByteArray mime = f.metadata.value(QLatin1String("mimetype")).toString().toUtf8();
        qint64 from = 0, to = size - 1;
        const bool ranged = parseByteRange(req.header("range"), size, &from, &to);
        if (ranged)
            file.seek(from);
        const QByteArray data = file.read(ranged ? to - from + 1 : size); // HEAD: the HTTP layer drops the body
        HttpResponse r = HttpResponse::bytes(ranged ? 206 : 200, data,
                                             mime.isEmpty() ? QByteArray("application/octet-stream") : mime);
        if (ranged)
            r.setHeader("Content-Range", "bytes " + QByteArray::number(from) + '-' + QByteArray::number(to) + '/'
                                             + QByteArray::number(size));
        r.setHeader("Accept-Ranges", "bytes");
        // Objects are served with the type they were stored with, never one a browser guesses.
        r.setHeader("X-Content-Type-Options", "nosniff");
        const QString etag = f.metadata.value(QLatin1String("eTag")).toString();
        if (!etag.isEmpty())
            r.setHeader("ETag", etag.toUtf8());
        if (f.updated.isValid())
            r.setHeader("Last-Modified", httpDate(f.updated).toLatin1());
        if (withCacheControl) {
            const QString cc = f.metadata.value(QLatin1String("cacheControl")).toString();
            r.setHeader("Cache-Control", cc.isEmpty() ? QByteArray("no-cache") : cc.toUtf8());
        }
        const QString dl = req.queryValue(QStringLiteral("download"));
        if (!dl.isNull()) {
            QByteArray disp = "attachment;";
            if (!dl.isEmpty()) {
                const QByteArray enc = QUrl::toPercentEncoding(dl);
                disp = "attachment; filename=" + enc + "; filename*=UTF-8''" + enc;
            }
            r.setHeader("Content-Disposition", disp);
        }
        return r;
    }

    QCoro::Task<HttpResponse> download(HttpRequest req, QString bucket, QString key)
    {
        const Caller caller = co_await c_.resolveCaller(req);
        // The query runs as the caller, so the database decides whether the row comes back. The
        // file is opened only after found has seen one.
        PgResult r = co_await runAs(caller, req, findSql(), params(bucket.toUtf8(), key.toUtf8()));
        co_return serveFile(req, bucket, key, found(r), true);
    }

    QCoro::Task<HttpResponse> publicDownload(HttpRequest req, QString bucketId, QString key)
    {
        const Bucket b = co_await loadBucket(bucketId);
        if (!b.isPublic)
            throw noSuchBucket();
        PgResult r = co_await c_.db->query(findSql(), params(bucketId.toUtf8(), key.toUtf8()));
        co_return serveFile(req, bucketId, key, found(r), true);
    }

    QCoro::Task<HttpResponse> signedDownload(HttpRequest req, QString bucket, QString key)
    {
        const QByteArray token = req.queryValue(QStringLiteral("token")).toUtf8();
        if (token.isEmpty())
            throw clientError("400", "InvalidSignature", "Invalid Signature", QStringLiteral("Missing token"));
        QString why;
        const auto claims = verifyToken(c_.keys.signedUrlSecret, token, QDateTime::currentSecsSinceEpoch(), &why);
        if (!claims)
            throw clientError("400", "InvalidJWT", "InvalidJWT", why);
        if (claims->value(QLatin1String("url")).toString() != bucket + u'/' + key)
            throw clientError("400", "InvalidSignature", "Invalid Signature",
                              QStringLiteral("The url do not match the signature"));
        PgResult r = co_await c_.db->query(findSql(), params(bucket.toUtf8(), key.toUtf8()));
        HttpResponse resp = serveFile(req, bucket, key, found(r), true);
        resp.setHeader("X-Robots-Tag", "none");
        resp.setHeader(
            "Expires",
            httpDate(QDateTime::fromSecsSinceEpoch(qint64(claims->value(QLatin1String("exp")).toDouble()))).toLatin1());
        co_return resp;
    }

    qint64 expiresIn(const QJsonObject &body) const
    {
        const QJsonValue v = body.value(QLatin1String("expiresIn"));
        const double d = v.toDouble(-1);
        // The range comes before the cast: casting a larger value is undefined.
        if (!v.isDouble() || d < 1 || d > double(maxSignedSecs_) || d != qint64(d))
            throw invalidRequest(
                QStringLiteral("expiresIn must be a whole number of seconds, from 1 to %1").arg(maxSignedSecs_));
        return qint64(d);
    }

    // Attachments are signed only once their upload was finalised.
    QCoro::Task<QSet<QString>> unfinished(QString bucket, QStringList names)
    {
        QSet<QString> out;
        if (bucket != QLatin1String("attachments"))
            co_return out;
        // A name with no attachments row at all is returned too, so it counts as unfinished. The
        // set holds the names that must not be signed, not the ones that may.
        const PgResult r = co_await c_.db->query(
            "select n from unnest($1::text[]) n where not exists "
            "(select 1 from public.attachments a where a.path = n and a.status in ('ok', 'used'))",
            params(rest::arrayLiteral(names)));
        for (const auto &row : r.rows)
            out.insert(QString::fromUtf8(row[0].value_or("")));
        co_return out;
    }

    static QJsonObject jsonBody(const HttpRequest &req)
    {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(req.body, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            throw invalidRequest(QStringLiteral("The body must be a JSON object"));
        return doc.object();
    }

    QString signedPath(const QString &bucket, const QString &key, qint64 secs) const
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QByteArray token = signToken(c_.keys.signedUrlSecret, bucket + u'/' + key, now, now + secs);
        // The three-argument arg() fills all markers in one pass, so text put in for one isn't
        // searched for the next. The path starts below /storage/v1, which the client has to put in
        // front.
        return QStringLiteral("/object/sign/%1/%2?token=%3").arg(bucket, key, QString::fromLatin1(token));
    }

    QCoro::Task<HttpResponse> sign(HttpRequest req, QString bucket, QString key)
    {
        const QJsonObject body = jsonBody(req);
        const qint64 secs = expiresIn(body);
        const Caller caller = co_await c_.resolveCaller(req);
        PgResult r = co_await runAs(caller, req, "select 1 from storage.objects where bucket_id = $1 and name = $2",
                                    params(bucket.toUtf8(), key.toUtf8()));
        if (r.rows.isEmpty())
            throw noSuchKey();
        QStringList one;
        one << key;
        const QSet<QString> open = co_await unfinished(bucket, one);
        if (!open.isEmpty())
            throw noSuchKey();
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("signedURL"), signedPath(bucket, key, secs)}});
    }

    QCoro::Task<HttpResponse> signMany(HttpRequest req, QString bucket)
    {
        const QJsonObject body = jsonBody(req);
        const qint64 secs = expiresIn(body);
        const QJsonArray paths = body.value(QLatin1String("paths")).toArray();
        if (paths.isEmpty() || paths.size() > 1000)
            throw invalidRequest(QStringLiteral("paths must list 1 to 1000 names"));
        QStringList names;
        for (const QJsonValue &p : paths) {
            if (!p.isString())
                throw invalidRequest(QStringLiteral("paths must list names"));
            names << p.toString();
        }
        const Caller caller = co_await c_.resolveCaller(req);
        PgResult r = co_await runAs(caller, req,
                                    "select name from storage.objects where bucket_id = $1 and name = any($2::text[])",
                                    params(bucket.toUtf8(), rest::arrayLiteral(names)));
        QSet<QString> visible;
        for (const auto &row : r.rows)
            visible.insert(QString::fromUtf8(row[0].value_or(QByteArray(""))));
        const QSet<QString> open = co_await unfinished(bucket, names);
        for (const QString &n : open)
            visible.remove(n);
        QJsonArray out;
        for (const QString &n : names) {
            const bool ok = visible.contains(n) && validObjectKey(n);
            out.append(QJsonObject{
                {QStringLiteral("path"), n},
                {QStringLiteral("error"),
                 ok ? QJsonValue()
                    : QJsonValue(QStringLiteral("Either the object does not exist or you do not have access to it"))},
                {QStringLiteral("signedURL"), ok ? QJsonValue(signedPath(bucket, n, secs)) : QJsonValue()}});
        }
        co_return HttpResponse::json(200, out);
    }

    QCoro::Task<HttpResponse> list(HttpRequest req, QString bucket)
    {
        const QJsonObject body = jsonBody(req);
        const QJsonValue pv = body.value(QLatin1String("prefix"));
        if (!pv.isString() && !pv.isUndefined() && !pv.isNull())
            throw invalidRequest(QStringLiteral("prefix must be text"));
        QString prefix = pv.toString();
        while (prefix.startsWith(u'/'))
            prefix.remove(0, 1);
        if (!prefix.isEmpty() && !prefix.endsWith(u'/'))
            prefix += u'/';
        // Bounded as doubles: casting an out-of-range value to an integer is undefined.
        const qint64 limit = qint64(qBound(1.0, body.value(QLatin1String("limit")).toDouble(100), 1500.0));
        const qint64 offset = qint64(qBound(0.0, body.value(QLatin1String("offset")).toDouble(0), 9e15));
        const QJsonObject sortBy = body.value(QLatin1String("sortBy")).toObject();
        const QString col = sortBy.value(QLatin1String("column")).toString(QStringLiteral("name"));
        const QString dir = sortBy.value(QLatin1String("order")).toString(QStringLiteral("asc")).toLower();
        static const QHash<QString, QByteArray> cols = {{QStringLiteral("name"), "lower(name) collate \"C\""},
                                                        {QStringLiteral("updated_at"), "updated_at"},
                                                        {QStringLiteral("created_at"), "created_at"},
                                                        {QStringLiteral("last_accessed_at"), "last_accessed_at"}};
        if (!cols.contains(col))
            throw invalidRequest(
                QStringLiteral("sortBy.column must be name, updated_at, created_at or last_accessed_at"));
        if (dir != u"asc" && dir != u"desc")
            throw invalidRequest(QStringLiteral("sortBy.order must be asc or desc"));
        const QString search = body.value(QLatin1String("search")).toString();
        const QByteArray order =
            cols.value(col) + (dir == u"desc" ? " desc" : " asc") + ", lower(name) collate \"C\" asc";

        const QByteArray sql =
            "with o as (select substr(name, char_length($2) + 1) as rest, id, updated_at, created_at, "
            "last_accessed_at, metadata "
            "  from storage.objects where bucket_id = $1 and starts_with(name, $2) and name <> $2), "
            "items as ("
            "  select split_part(rest, '/', 1) as name, null::uuid as id, null::timestamptz as updated_at, "
            "    null::timestamptz as created_at, null::timestamptz as last_accessed_at, null::jsonb as metadata "
            "    from o where strpos(rest, '/') > 0 group by 1 "
            "  union all "
            "  select rest, id, updated_at, created_at, last_accessed_at, metadata from o where strpos(rest, '/') = 0) "
            "select coalesce(json_agg(i), '[]')::text from (select * from items "
            "  where $3 = '' or starts_with(lower(name), lower($3)) order by "
            + order + " limit $4::bigint offset $5::bigint) i";
        const Caller caller = co_await c_.resolveCaller(req);
        PgResult r = co_await runAs(caller, req, sql,
                                    params(bucket.toUtf8(), prefix.toUtf8(), search.toUtf8(), QByteArray::number(limit),
                                           QByteArray::number(offset)));
        co_return HttpResponse::bytes(200,
                                      r.rows.isEmpty() ? QByteArray("[]") : r.rows[0][0].value_or(QByteArray("[]")),
                                      "application/json; charset=utf-8");
    }

    // Deletes the named objects the caller may see and delete; the files go after the commit.
    QCoro::Task<PgResult> deleteRows(const Caller &caller, const HttpRequest &req, const QString &bucket,
                                     const QStringList &names)
    {
        const QByteArray sql =
            "with d as (delete from storage.objects where bucket_id = $1 and name = any($2::text[]) returning *) "
            "select coalesce(json_agg(json_build_object('name', name, 'bucket_id', bucket_id, 'owner', owner, "
            "'owner_id', owner_id, "
            "'version', version, 'id', id, 'updated_at', updated_at, 'created_at', created_at, 'last_accessed_at', "
            "last_accessed_at, "
            "'metadata', metadata, 'user_metadata', user_metadata)), '[]')::text, "
            "coalesce(json_agg(json_build_array(name, version)), '[]')::text from d";
        PgResult r = co_await runAs(caller, req, sql, params(bucket.toUtf8(), rest::arrayLiteral(names)));
        for (const QJsonValue &v : QJsonDocument::fromJson(r.rows[0][1].value_or(QByteArray("[]"))).array()) {
            const QJsonArray pair = v.toArray();
            const QString file = objectFile(root_, bucket, pair.at(0).toString(), pair.at(1).toString());
            if (!file.isEmpty())
                QFile::remove(file);
        }
        co_return r;
    }

    QCoro::Task<HttpResponse> removeMany(HttpRequest req, QString bucket)
    {
        const QJsonArray prefixes = jsonBody(req).value(QLatin1String("prefixes")).toArray();
        if (prefixes.isEmpty() || prefixes.size() > 1000)
            throw invalidRequest(QStringLiteral("prefixes must list 1 to 1000 names"));
        QStringList names;
        for (const QJsonValue &p : prefixes) {
            if (!p.isString())
                throw invalidRequest(QStringLiteral("prefixes must list names"));
            names << p.toString();
        }
        const Caller caller = co_await c_.resolveCaller(req);
        PgResult r = co_await deleteRows(caller, req, bucket, names);
        co_return HttpResponse::bytes(200, r.rows[0][0].value_or(QByteArray("[]")), "application/json; charset=utf-8");
    }

    QCoro::Task<HttpResponse> removeOne(HttpRequest req, QString bucket, QString key)
    {
        const Caller caller = co_await c_.resolveCaller(req);
        PgResult r = co_await deleteRows(caller, req, bucket, QStringList(key));
        if (r.rows[0][0].value_or(QByteArray("[]")) == "[]")
            throw noSuchKey();
        co_return HttpResponse::json(200,
                                     QJsonObject{{QStringLiteral("message"), QStringLiteral("Successfully deleted")}});
    }

    QCoro::Task<HttpResponse> buckets(HttpRequest req, QString id)
    {
        const Caller caller = co_await c_.resolveCaller(req);
        const QByteArray cols = "json_build_object('id', id, 'name', name, 'owner', owner, 'public', public, "
                                "'file_size_limit', file_size_limit, 'allowed_mime_types', allowed_mime_types, "
                                "'created_at', created_at, 'updated_at', updated_at)";
        if (id.isEmpty()) {
            PgResult r = co_await runAs(
                caller, req, "select coalesce(json_agg(" + cols + " order by id), '[]')::text from storage.buckets",
                QList<PgParam>());
            co_return HttpResponse::bytes(200, r.rows[0][0].value_or(QByteArray("[]")),
                                          "application/json; charset=utf-8");
        }
        PgResult r = co_await runAs(caller, req, "select " + cols + "::text from storage.buckets where id = $1",
                                    params(id.toUtf8()));
        if (r.rows.isEmpty())
            throw noSuchBucket();
        co_return HttpResponse::bytes(200, r.rows[0][0].value_or(QByteArray("{}")), "application/json; charset=utf-8");
    }
};

} // namespace

void installStorage(ServerContext &c)
{
    auto *svc = new StorageService(c); // lives as long as the process
    c.http->route("/storage/v1/", [svc](HttpRequest r) { return svc->handle(std::move(r)); });
}

} // namespace mws
