#pragma once

// Avatars: a coloured circle with the initial, a group icon or the picture,
// and an optional presence dot. Rows of painted lists call paintAvatar; other
// places take an AvatarView.

#include "home/image_cache.h"
#include "ui/avatar_paint.h"

#include <QColor>
#include <QWidget>

#include <optional>

namespace mw {

class AvatarView : public QWidget {
    Q_OBJECT
public:
    AvatarView(int size, QWidget *parent = nullptr);

    void set(const QString &initial, const QColor &color, const Picture &picture, bool group = false,
             std::optional<QColor> dot = std::nullopt);
    const QString &initial() const { return m_initial; }
    bool showsPicture() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_size;
    QString m_initial;
    QColor m_color;
    Picture m_picture;
    bool m_group = false;
    std::optional<QColor> m_dot;
};

// The avatar control: `online` shows the dot in `dot` colour.
AvatarView *avatar(const QString &initial, const QColor &color, const Picture &picture, int size, bool online = false,
                   bool group = false, const QColor &dot = QColor(0xFF32C887), QWidget *parent = nullptr);

} // namespace mw
