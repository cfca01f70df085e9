#include "home/image_cache.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

namespace mw {

namespace {

// Limits the encoded data, 8388608 bytes, for downloads and local files alike.
constexpr qint64 kMaxPictureBytes = 8 * 1024 * 1024;
constexpr int kFetchTimeoutMs = 20000;

// Decodes at the wanted width; runs on a pool thread.
QImage decodeAt(const QByteArray &data, int width)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize natural = reader.size();
    // Shrinking while reading saves memory on large pictures; small ones are not enlarged. For
    // width 80, 4000x3000 becomes 80x60. A 5000x10 strip would get height 0, so qMax keeps it at
    // 1.
    if (natural.isValid() && natural.width() > width)
        reader.setScaledSize(QSize(width, qMax(1, natural.height() * width / natural.width())));
    QImage image = reader.read();
    // Still needed when the size wasn't known beforehand or the picture was rotated: 3000x4000 is
    // read as 80x106, and a quarter turn makes it 106 wide.
    if (!image.isNull() && image.width() > width)
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    return image;
}

} // namespace

Picture Picture::remote(const std::optional<QString> &location)
{
    Picture p;
    if (!location)
        return p;
    const QUrl url(location->trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty()
        && url.userInfo().isEmpty())
        p.url = url.toString();
    return p;
}

Picture Picture::pickedFile(const QString &path)
{
    Picture p;
    p.localFile = path;
    return p;
}

ImageCache *ImageCache::instance()
{
    static ImageCache *cache = new ImageCache;
    return cache;
}

ImageCache::ImageCache(QObject *parent) : QObject(parent) { m_pixmaps.setMaxCost(48 * 1024 * 1024); }

QString ImageCache::keyFor(const Picture &picture, int size)
{
    return QStringLiteral("%1@%2").arg(picture.location()).arg(size);
}

// Forgetting the failures lets them be tried again. Loads under way stay in m_loading and still
// deliver their result.
void ImageCache::clear()
{
    m_pixmaps.clear();
    m_failed.clear();
}

QPixmap ImageCache::get(const Picture &picture, int size)
{
    if (picture.isNone() || size <= 0)
        return {};
    const QString key = keyFor(picture, size);
    if (QPixmap *hit = m_pixmaps.object(key))
        return *hit;
    // One load per key at a time, and a failed key isn't retried until clear().
    if (!m_failed.contains(key) && !m_loading.contains(key)) {
        m_loading.insert(key);
        // Twice the shown size, for sharpness on dense screens: size 40 is decoded 80 wide.
        fetch(key, picture, qRound(size * 2.0));
    }
    return {};
}

void ImageCache::fetch(const QString &key, const Picture &picture, int width)
{
    QPointer<ImageCache> self(this);
    auto decodeOffLoop = [self, key, width](QByteArray data) {
        QThreadPool::globalInstance()->start([self, key, width, data = std::move(data)] {
            const QImage image = decodeAt(data, width);
            if (self)
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, key, image] {
                        if (self)
                            self->decoded(key, image);
                    },
                    Qt::QueuedConnection);
        });
    };

    if (!picture.localFile.isEmpty()) {
        const QString path = picture.localFile;
        QThreadPool::globalInstance()->start([self, key, width, path] {
            QFile file(path);
            QImage image;
            if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxPictureBytes)
                image = decodeAt(file.readAll(), width);
            if (self)
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, key, image] {
                        if (self)
                            self->decoded(key, image);
                    },
                    Qt::QueuedConnection);
        });
        return;
    }

    if (!m_net)
        m_net = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(picture.url)};
    request.setTransferTimeout(kFetchTimeoutMs);
    QNetworkReply *reply = m_net->get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 done, qint64 total) {
        if (done > kMaxPictureBytes || total > kMaxPictureBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, key, decodeOffLoop] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            decoded(key, {});
            return;
        }
        decodeOffLoop(reply->readAll());
    });
}

void ImageCache::decoded(const QString &key, const QImage &image)
{
    m_loading.remove(key);
    if (image.isNull()) {
        // Recorded before the signal, so a listener that calls get() again doesn't start another
        // load.
        m_failed.insert(key);
        emit ready(key);
        return;
    }
    auto *pixmap = new QPixmap(QPixmap::fromImage(image));
    // The cache takes ownership and may delete the pixmap, so the pointer must not be used after
    // this.
    m_pixmaps.insert(key, pixmap, qMax<qsizetype>(1, qsizetype(image.sizeInBytes())));
    emit ready(key);
}

} // namespace mw
