#include "home/avatar.h"

#include <QPainter>

namespace mw {

AvatarView::AvatarView(int size, QWidget *parent) : QWidget(parent), m_size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(ImageCache::instance(), &ImageCache::ready, this, [this](const QString &key) {
        // The key covers picture and size, so images loaded for other avatars cause no repaint
        // here.
        if (!m_picture.isNone() && key == ImageCache::keyFor(m_picture, m_size))
            update();
    });
}

void AvatarView::set(const QString &initial, const QColor &color, const Picture &picture, bool group,
                     std::optional<QColor> dot)
{
    m_initial = initial;
    m_color = color;
    m_picture = picture;
    m_group = group;
    m_dot = dot;
    setAccessibleName(initial);
    update();
}

bool AvatarView::showsPicture() const { return !ImageCache::instance()->get(m_picture, m_size).isNull(); }

void AvatarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintAvatar(painter, QRectF(rect()), m_initial, m_color, ImageCache::instance()->get(m_picture, m_size), m_group,
                m_dot);
}

AvatarView *avatar(const QString &initial, const QColor &color, const Picture &picture, int size, bool online,
                   bool group, const QColor &dot, QWidget *parent)
{
    auto *view = new AvatarView(size, parent);
    // When offline the dot is left empty and the colour passed in is ignored.
    view->set(initial, color, picture, group, online ? std::optional<QColor>(dot) : std::nullopt);
    return view;
}

} // namespace mw
