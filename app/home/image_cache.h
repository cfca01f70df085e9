#pragma once

// Pictures of people and groups, shared by every avatar on screen: one decoded
// copy per location and size, fetched and decoded away from the event loop.
//
// Where a picture may come from:
// - a location received from the backend is used only when it is an http(s)
//   URL; anything else (a path, a share, another scheme) draws the initial;
// - a local file only for the picture the person just picked for themselves,
//   which is a separate kind of value (Picture::pickedFile).

#include <QCache>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>

#include <optional>

class QNetworkAccessManager;

namespace mw {

struct Picture {
    QString url; // http or https
    QString localFile; // the own just-picked picture

    // A location from a backend row; none unless it is an http(s) URL.
    static Picture remote(const std::optional<QString> &location);
    static Picture pickedFile(const QString &path);

    bool isNone() const { return url.isEmpty() && localFile.isEmpty(); }
    QString location() const { return url.isEmpty() ? localFile : url; }
};

class ImageCache : public QObject {
    Q_OBJECT
public:
    static ImageCache *instance();

    // The picture decoded for an avatar of `size` pixels (decoded at twice the
    // width), or a null pixmap while it loads or when it cannot be had; a
    // load is started on the first request. `ready` fires when it arrives.
    QPixmap get(const Picture &picture, int size);
    static QString keyFor(const Picture &picture, int size);
    // The picture could not be fetched or decoded at that size.
    bool failed(const Picture &picture, int size) const { return m_failed.contains(keyFor(picture, size)); }

    // Forgets everything (tests, sign-out).
    void clear();

signals:
    void ready(const QString &key); // also when it failed: the initial or a chip stands in

private:
    explicit ImageCache(QObject *parent = nullptr);
    void fetch(const QString &key, const Picture &picture, int width);
    void decoded(const QString &key, const QImage &image);

    QNetworkAccessManager *m_net = nullptr;
    QCache<QString, QPixmap> m_pixmaps;
    QSet<QString> m_loading;
    QSet<QString> m_failed;
};

} // namespace mw
