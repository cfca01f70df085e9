#include "calls/live_call_screen.h"
#include "calls/call_device_menu.h"
#include "calls/call_session.h"
#include "calls/round_call_button.h"

#include "home/image_cache.h"
#include "shell/accessibility.h"
#include "ui/avatar_paint.h"
#include "ui/quality_mark.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace mw {

namespace {
constexpr char16_t kVideocamOff = 0xE04C;
constexpr char16_t kGraphicEq = 0xE1B8;
constexpr int kAvatar = 140;

QFont pointFont(qreal points, bool bold)
{
    QFont f = Theme::font();
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// Scales the picture to cover the rectangle, cropping what does not fit.
void drawCover(QPainter &p, const QRectF &target, const QImage &frame, bool mirrored)
{
    // A sink that has no picture yet yields a null image; nothing is drawn and the background
    // stays.
    if (frame.isNull())
        return;
    // The picture grows until both sides cover the target, so one side may overhang: a 640x480
    // frame in a 720x480 window becomes 720x540 and loses 30 pixels at the top and at the bottom.
    const QSizeF scaled = QSizeF(frame.size()).scaled(target.size(), Qt::KeepAspectRatioByExpanding);
    QRectF r(QPointF(0, 0), scaled);
    r.moveCenter(target.center());
    p.save();
    // Intersecting keeps a clip the caller has set, such as the preview's rounded corners;
    // replacing it would paint square ones.
    p.setClipRect(target, Qt::IntersectClip);
    if (mirrored) {
        // The two steps map x to 2 * centre - x, a flip about the target's own middle, so the
        // picture stays in place and only left and right swap.
        p.translate(target.center().x() * 2, 0);
        p.scale(-1, 1);
        r.moveCenter(QPointF(target.center().x(), target.center().y()));
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, frame);
    p.restore();
}
} // namespace

QString fmtTalkTime(int seconds)
{
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString callStatusText(const CallSession &s)
{
    switch (s.phase()) {
    case CallPhase::calling: return QStringLiteral("Chamando...");
    case CallPhase::ringing: return QStringLiteral("Tocando...");
    case CallPhase::connecting: return QStringLiteral("Conectando...");
    case CallPhase::connected: return fmtTalkTime(s.seconds());
    case CallPhase::ended: break;
    }
    // A missing reason becomes an empty string, matches nothing below and ends as the plain
    // closing text, as do local_hangup and canceled_by_me.
    const QString reason = s.endReason().value_or(QString());
    if (reason == QLatin1String("declined"))
        return QStringLiteral("Chamada recusada");
    if (reason == QLatin1String("busy"))
        return s.peerName() + QStringLiteral(" está em outra chamada");
    if (reason == QLatin1String("timeout"))
        return QStringLiteral("Sem resposta");
    if (reason == QLatin1String("canceled"))
        return QStringLiteral("Chamada cancelada");
    if (reason == QLatin1String("failed"))
        return s.error().value_or(QStringLiteral("Falha na conexão"));
    if (reason == QLatin1String("error"))
        return s.error().value_or(QStringLiteral("Algo deu errado"));
    return QStringLiteral("Chamada encerrada");
}

LiveCallScreen::LiveCallScreen(CallSession *session, QString initial, QColor color, std::optional<QString> avatarUrl,
                               QWidget *parent)
    : QDialog(parent), m_session(session), m_initial(std::move(initial)), m_color(color),
      m_avatarUrl(std::move(avatarUrl))
{
    setWindowTitle(session ? session->peerName() : QString());
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(720, 480);
    m_mic = new RoundCallButton(icons::mic, RoundCallButton::Kind::toggle, this);
    m_cam = new RoundCallButton(icons::videocam, RoundCallButton::Kind::toggle, this);
    m_hangUp = new RoundCallButton(icons::callEnd, RoundCallButton::Kind::red, this);
    m_devices = new RoundCallButton(icons::settings, RoundCallButton::Kind::toggle, this);
    m_devices->setLook(icons::settings, false, QStringLiteral("Dispositivos"));
    connect(m_devices, &QAbstractButton::clicked, this, &LiveCallScreen::openDeviceMenu);
    m_noiseMark = Theme::iconLabel(kGraphicEq, 20, QColor(255, 255, 255, 200), this);
    m_noiseMark->setToolTip(QStringLiteral("Cancelamento de ruído ligado"));
    m_noiseMark->setAccessibleName(QStringLiteral("Cancelamento de ruído ligado"));
    m_quality = new QualityMark(this);
    m_quality->setObjectName(QStringLiteral("callQuality"));
    a11y::setRole(m_quality, QAccessible::Indicator);
    connect(m_mic, &QAbstractButton::clicked, this, [this] {
        if (m_session)
            m_session->toggleMic();
    });
    connect(m_cam, &QAbstractButton::clicked, this, [this] {
        if (m_session)
            m_session->toggleCam();
    });
    connect(m_hangUp, &QAbstractButton::clicked, this, [this] {
        if (!m_session || m_session->phase() == CallPhase::ended)
            done(QDialog::Accepted);
        else
            m_session->hangUp();
    });
    connect(ImageCache::instance(), &ImageCache::ready, this, [this] { update(); });
    if (session)
        connect(session, &CallSession::changed, this, &LiveCallScreen::sessionChanged);
    sessionChanged();
}

LiveCallScreen::~LiveCallScreen()
{
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
}

// QDialog sends both Escape and the window's close button through reject(), so the empty body
// keeps the dialog open; it leaves through done(), which does not pass here.
void LiveCallScreen::reject() {}

void LiveCallScreen::follow(VideoFrameSink *sink, QPointer<VideoFrameSink> &slot)
{
    if (slot == sink)
        return;
    if (slot)
        disconnect(slot, nullptr, this, nullptr);
    slot = sink;
    if (sink)
        connect(sink, &VideoFrameSink::frameArrived, this, qOverload<>(&QWidget::update));
}

void LiveCallScreen::sessionChanged()
{
    if (!m_session) {
        scheduleClose();
        return;
    }
    const CallSession &s = *m_session;
    const bool ended = s.phase() == CallPhase::ended;
    follow(s.localRenderer(), m_local);
    follow(s.remoteRenderer(), m_remote);
    m_mic->setLook(s.micOn() ? icons::mic : icons::micOff, !s.micOn(),
                   s.micOn() ? QStringLiteral("Silenciar microfone") : QStringLiteral("Ativar microfone"));
    m_cam->setLook(s.camOn() ? icons::videocam : kVideocamOff, !s.camOn(),
                   s.camOn() ? QStringLiteral("Desligar câmera") : QStringLiteral("Ligar câmera"));
    m_hangUp->setLook(icons::callEnd, false, ended ? QStringLiteral("Fechar") : QStringLiteral("Desligar"));
    m_cam->setVisible(s.video());
    m_mic->setEnabled(!ended);
    m_cam->setEnabled(!ended);
    m_devices->setEnabled(!ended);
    m_noiseMark->setVisible(!ended && s.noiseCancel());
    const LinkQuality q = s.quality();
    m_quality->setQuality(s.phase() == CallPhase::connected ? q.level : 0, q.details());
    // The status is painted; a screen reader reads it from the screen's description.
    setAccessibleDescription(callStatusText(s));
    layoutControls();
    update();
    if (ended)
        scheduleClose();
}

void LiveCallScreen::scheduleClose()
{
    if (m_closeScheduled)
        return;
    m_closeScheduled = true;
    const QString reason = m_session ? m_session->endReason().value_or(QString()) : QString();
    const int delay = reason == QLatin1String("local_hangup") || reason == QLatin1String("canceled_by_me") ? 150
                      : reason == QLatin1String("error")                                                   ? 4500
                                                                                                           : 1800;
    QPointer<LiveCallScreen> self(this);
    QTimer::singleShot(delay, this, [self] {
        if (self)
            self->done(QDialog::Accepted);
    });
}

QString LiveCallScreen::statusText() const { return m_session ? callStatusText(*m_session) : QString(); }

bool LiveCallScreen::showsRemoteVideo() const
{
    // These tests guard paintEvent(): the call must be connected, the peer's camera on, and
    // m_remote non-null, since its frame is read without another check.
    return m_session && m_session->video() && m_session->remoteVideo() && m_session->remoteCamOn()
           && m_session->phase() == CallPhase::connected && m_remote;
}

bool LiveCallScreen::showsOwnPreview() const
{
    // Unlike the remote picture, the preview does not wait for the connection, so it already shows
    // while the call is ringing.
    return m_session && m_session->video() && m_session->camOn() && m_session->phase() != CallPhase::ended && m_local;
}

QAbstractButton *LiveCallScreen::micButton() const { return m_mic; }
QAbstractButton *LiveCallScreen::camButton() const { return m_cam; }
QAbstractButton *LiveCallScreen::hangUpButton() const { return m_hangUp; }
QAbstractButton *LiveCallScreen::devicesButton() const { return m_devices; }

void LiveCallScreen::openDeviceMenu()
{
    if (!m_session || m_session->phase() == CallPhase::ended)
        return;
    QPointer<CallSession> session = m_session;
    QMenu *menu =
        callDeviceMenu(this, m_session->devices(), m_session->video(), [session](DeviceKind kind, const QString &id) {
            if (session)
                session->switchDevice(kind, id);
        });
    menu->popup(m_devices->mapToGlobal(QPoint(0, -menu->sizeHint().height() - 8)));
}

void LiveCallScreen::resizeEvent(QResizeEvent *) { layoutControls(); }

void LiveCallScreen::layoutControls()
{
    QList<QWidget *> row{m_mic};
    if (m_cam->isVisible() || (m_session && m_session->video()))
        row.append(m_cam);
    row.append(m_devices);
    row.append(m_hangUp);
    const int gap = 22;
    const int total = int(row.size()) * RoundCallButton::kSize + (int(row.size()) - 1) * gap;
    int x = (width() - total) / 2;
    for (QWidget *b : row) {
        b->move(x, height() - 30 - RoundCallButton::kSize);
        x += RoundCallButton::kSize + gap;
    }
    m_noiseMark->move(width() - 24 - m_noiseMark->sizeHint().width(), 24);
    m_quality->move(m_noiseMark->x() - 16 - m_quality->width(), 28);
}

void LiveCallScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, 0, height());
    bg.setColorAt(0, QColor(0xFF0E2447));
    bg.setColorAt(1, QColor(0xFF0B1628));
    p.fillRect(rect(), bg);
    if (!m_session)
        return;
    const CallSession &s = *m_session;
    const QString status = callStatusText(s);
    const bool remote = showsRemoteVideo();

    if (remote) {
        drawCover(p, rect(), m_remote->frame(), false);
    } else {
        const QPointF centre(width() / 2.0, height() / 2.0 - 50);
        const QRectF circle(centre.x() - kAvatar / 2.0, centre.y() - kAvatar / 2.0, kAvatar, kAvatar);
        const QPixmap picture = ImageCache::instance()->get(Picture::remote(m_avatarUrl), kAvatar);
        paintAvatar(p, circle, m_initial, m_color, picture, false, std::nullopt);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 255, 255, 61), 3));
        p.drawEllipse(circle.adjusted(-1.5, -1.5, 1.5, 1.5));
        p.setPen(Qt::white);
        p.setFont(pointFont(26, true));
        const QRectF nameRect(0, circle.bottom() + 18, width(), 44);
        p.drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop, s.peerName());
        p.setPen(QColor(255, 255, 255, 179));
        p.setFont(pointFont(15, false));
        p.drawText(QRectF(24, nameRect.bottom() + 4, width() - 48, 60),
                   Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, status);
    }

    if (showsOwnPreview()) {
        const QRectF box(width() - 28 - 240, height() - 128 - 135, 240, 135);
        QPainterPath clip;
        clip.addRoundedRect(box, 12, 12);
        p.save();
        p.setClipPath(clip);
        p.fillRect(box, QColor(0xFF0B1628));
        drawCover(p, box, m_local->frame(), true);
        p.restore();
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 255, 255, 77), 2));
        p.drawRoundedRect(box, 12, 12);
    }

    // Top bar.
    QLinearGradient bar(0, 0, 0, 96);
    bar.setColorAt(0, QColor(0, 0, 0, 150));
    bar.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRect(0, 0, width(), 96), bar);
    p.setPen(Qt::white);
    p.setFont(Theme::iconFont(22));
    p.drawText(QRect(24, 20, 28, 40), Qt::AlignCenter, Theme::glyph(icons::chatBubble));
    p.setFont(pointFont(15, true));
    p.drawText(QRect(62, 18, width() - 140, 24), Qt::AlignLeft | Qt::AlignVCenter, s.peerName());
    p.setPen(QColor(255, 255, 255, 190));
    p.setFont(pointFont(11, false));
    const QString second = remote      ? status
                           : s.video() ? QStringLiteral("Chamada de vídeo")
                                       : QStringLiteral("Chamada de voz");
    p.drawText(QRect(62, 42, width() - 140, 20), Qt::AlignLeft | Qt::AlignVCenter, second);
}

} // namespace mw
