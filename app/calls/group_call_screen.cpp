#include "calls/group_call_screen.h"
#include "calls/call_device_menu.h"
#include "calls/group_call_session.h"
#include "calls/round_call_button.h"

#include "home/image_cache.h"
#include "ui/call_tile_grid.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace mw {

namespace {
constexpr char16_t kVideocamOff = 0xE04C;
constexpr int kButton = 56;

QFont pointFont(qreal points, int weight)
{
    QFont f = Theme::font();
    f.setPointSizeF(points);
    f.setWeight(QFont::Weight(weight));
    return f;
}
} // namespace

QString fmtGroupClock(int seconds)
{
    const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (seconds < 3600)
        return two(seconds / 60) + u':' + two(seconds % 60);
    return QString::number(seconds / 3600) + u':' + two(seconds / 60 % 60) + u':' + two(seconds % 60);
}

QString groupHeadLine(const GroupCallSession &s)
{
    const int n = s.participantCount();
    return QString::number(n) + (n == 1 ? QStringLiteral(" pessoa") : QStringLiteral(" pessoas"))
           + QStringLiteral(" na chamada  •  ") + fmtGroupClock(s.seconds());
}

GroupCallScreen::GroupCallScreen(GroupCallSession *session, QString groupName, CallPersonInfoFn personInfo,
                                 QWidget *parent)
    : QDialog(parent), m_session(session), m_groupName(std::move(groupName)), m_personInfo(std::move(personInfo))
{
    setObjectName(QStringLiteral("groupCallScreen"));
    setWindowTitle(m_groupName);
    setAccessibleName(QStringLiteral("Chamada em grupo: ") + m_groupName);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(720, 480);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 20, 24, 24);
    col->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(Theme::iconLabel(icons::group, 26, Qt::white, this));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_name = new QLabel(m_groupName, this);
    m_name->setObjectName(QStringLiteral("groupCallName"));
    m_name->setFont(pointFont(17, QFont::Black));
    m_name->setStyleSheet(QStringLiteral("color: white;"));
    m_name->setTextFormat(Qt::PlainText);
    titles->addWidget(m_name);
    m_head = new QLabel(this);
    m_head->setObjectName(QStringLiteral("groupCallCount"));
    m_head->setStyleSheet(QStringLiteral("color: rgba(255,255,255,190);"));
    titles->addWidget(m_head);
    header->addLayout(titles, 1);
    m_shield = Theme::iconLabel(icons::security, 22, QColor(255, 255, 255, 220), this);
    m_shield->setObjectName(QStringLiteral("groupCallShield"));
    m_shield->setToolTip(QStringLiteral("Seu endereço IP está protegido (a chamada passa pelo servidor)"));
    m_shield->setAccessibleName(m_shield->toolTip());
    header->addWidget(m_shield);
    col->addLayout(header);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("groupCallError"));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setStyleSheet(QStringLiteral("color: white; background: rgba(229,72,77,60); border-radius: 10px; "
                                          "padding: 10px 14px;"));
    col->addWidget(m_error);

    m_grid = new CallTileGrid(this);
    m_grid->setObjectName(QStringLiteral("groupCallTiles"));
    m_grid->setAccessibleName(QStringLiteral("Participantes da chamada"));
    col->addWidget(m_grid, 1);

    m_hint =
        new QLabel(QStringLiteral("Você está sozinho(a) por enquanto. Os outros membros podem entrar pelo aviso no "
                                  "grupo."),
                   this);
    m_hint->setObjectName(QStringLiteral("groupCallHint"));
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setWordWrap(true);
    m_hint->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200);"));
    col->addWidget(m_hint);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(22);
    controls->addStretch(1);
    m_mic = new RoundCallButton(icons::mic, RoundCallButton::Kind::toggle, this, kButton);
    m_cam = new RoundCallButton(icons::videocam, RoundCallButton::Kind::toggle, this, kButton);
    m_leave = new RoundCallButton(icons::callEnd, RoundCallButton::Kind::red, this, kButton);
    m_leave->setLook(icons::callEnd, false, QStringLiteral("Sair da chamada"));
    m_devices = new RoundCallButton(icons::settings, RoundCallButton::Kind::toggle, this, kButton);
    m_devices->setLook(icons::settings, false, QStringLiteral("Dispositivos"));
    connect(m_devices, &QAbstractButton::clicked, this, &GroupCallScreen::openDeviceMenu);
    for (QWidget *b : {static_cast<QWidget *>(m_mic), static_cast<QWidget *>(m_cam), static_cast<QWidget *>(m_devices),
                       static_cast<QWidget *>(m_leave)})
        controls->addWidget(b);
    controls->addStretch(1);
    col->addLayout(controls);

    connect(m_mic, &QAbstractButton::clicked, this, [this] {
        if (m_session && !m_session->left())
            m_session->toggleMic();
    });
    connect(m_cam, &QAbstractButton::clicked, this, [this] {
        if (m_session && !m_session->left() && m_session->canUseCamera())
            m_session->toggleCam();
    });
    connect(m_leave, &QAbstractButton::clicked, this, [this] { leaveFlow(); });
    connect(ImageCache::instance(), &ImageCache::ready, this, [this] { rebuildTiles(); });
    if (session)
        connect(session, &GroupCallSession::changed, this, &GroupCallScreen::sessionChanged);
    sessionChanged();
}

GroupCallScreen::~GroupCallScreen()
{
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
}

void GroupCallScreen::reject() { leaveFlow(); }

QCoro::Task<> GroupCallScreen::leaveFlow()
{
    if (m_closing)
        co_return;
    m_closing = true;
    QPointer<GroupCallScreen> self(this);
    if (m_session) {
        QPointer<GroupCallSession> session = m_session;
        co_await session->leave();
    }
    if (self && isVisible())
        done(QDialog::Accepted);
}

void GroupCallScreen::sessionChanged()
{
    GroupCallSession *s = m_session;
    if (!s) {
        if (!m_closing) {
            m_closing = true;
            QTimer::singleShot(0, this, [this] { done(QDialog::Accepted); });
        }
        return;
    }
    m_head->setText(groupHeadLine(*s));
    m_shield->setVisible(s->hideIp());
    const std::optional<QString> error = s->error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value() && !error->isEmpty());
    m_hint->setVisible(s->started() && s->peers().isEmpty());

    m_mic->setLook(s->micOn() ? icons::mic : icons::micOff, !s->micOn(),
                   s->micOn() ? QStringLiteral("Silenciar microfone") : QStringLiteral("Ativar microfone"));
    const QString camTip = s->peers().size() > 3 ? QStringLiteral("Com mais de 4 pessoas a câmera fica desligada")
                           : s->camOn()          ? QStringLiteral("Desligar câmera")
                                                 : QStringLiteral("Ligar câmera");
    m_cam->setLook(s->camOn() ? icons::videocam : kVideocamOff, !s->camOn(), camTip);
    m_cam->setVisible(s->video());
    m_cam->setEnabled(s->canUseCamera() && !s->left());
    m_mic->setEnabled(!s->left());
    m_devices->setEnabled(!s->left());
    rebuildTiles();
    update();
    // Left on its own (a start failure, say): close right after this frame.
    if (s->left() && !m_closing) {
        m_closing = true;
        QPointer<GroupCallScreen> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->done(QDialog::Accepted);
        });
    }
}

void GroupCallScreen::rebuildTiles()
{
    GroupCallSession *s = m_session;
    if (!s)
        return;
    QList<CallTile> tiles;
    QList<QPointer<QObject>> follow;
    auto infoOf = [this](const QString &userId) {
        return m_personInfo ? m_personInfo(userId) : CallPersonInfo{QColor(0xFFC6A0FF), QString(), std::nullopt};
    };
    auto pictureOf = [](const CallPersonInfo &info, int size) {
        return info.avatarUrl ? ImageCache::instance()->get(Picture::remote(info.avatarUrl), size) : QPixmap();
    };
    {
        const CallPersonInfo me = infoOf(s->myUserId());
        CallTile own;
        own.key = s->myUserId();
        own.label = QStringLiteral("Você");
        own.color = me.color;
        own.picture = pictureOf(me, 128);
        own.muted = !s->micOn();
        own.mirrored = true;
        if (s->video() && s->camOn() && s->localRenderer()) {
            QPointer<VideoFrameSink> sink = s->localRenderer();
            own.frame = [sink] { return sink ? sink->frame() : QImage(); };
            follow.append(sink.data());
        }
        tiles.append(own);
    }
    QList<const GroupCallPeer *> others = s->peers();
    std::stable_sort(others.begin(), others.end(), [](const GroupCallPeer *a, const GroupCallPeer *b) {
        return a->name.toLower() < b->name.toLower();
    });
    for (const GroupCallPeer *p : others) {
        const CallPersonInfo info = infoOf(p->userId);
        CallTile t;
        t.key = p->userId;
        t.label = p->name;
        t.color = info.color;
        t.picture = pictureOf(info, 128);
        t.muted = !p->mic;
        t.connecting = !p->connected;
        t.quality = p->connected ? p->quality.level : 0;
        t.qualityDetails = p->quality.details();
        if (p->cam && p->connected && p->renderer()) {
            QPointer<VideoFrameSink> sink = p->renderer();
            t.frame = [sink] { return sink ? sink->frame() : QImage(); };
            follow.append(sink.data());
        }
        tiles.append(t);
    }
    // Repaint on the pictures that show now, and only those.
    for (const QPointer<QObject> &o : std::as_const(m_followed))
        if (o && !follow.contains(o))
            disconnect(o, nullptr, m_grid, nullptr);
    for (const QPointer<QObject> &o : std::as_const(follow))
        if (o && !m_followed.contains(o))
            connect(static_cast<VideoFrameSink *>(o.data()), &VideoFrameSink::frameArrived, m_grid,
                    qOverload<>(&QWidget::update));
    m_followed = follow;
    // What the painted tiles say, for screen readers.
    QStringList people;
    for (const CallTile &t : std::as_const(tiles))
        people.append(t.label + (t.muted ? QStringLiteral(" (microfone desligado)") : QString())
                      + (t.connecting ? QStringLiteral(" (conectando...)") : QString()));
    m_grid->setAccessibleDescription(people.join(QStringLiteral(", ")));
    m_grid->setTiles(tiles);
}

QString GroupCallScreen::headLine() const { return m_head->text(); }
QString GroupCallScreen::errorText() const { return m_error->isVisibleTo(this) ? m_error->text() : QString(); }
QString GroupCallScreen::hintText() const { return m_hint->isVisibleTo(this) ? m_hint->text() : QString(); }
bool GroupCallScreen::showsShield() const { return m_shield->isVisibleTo(this); }
QAbstractButton *GroupCallScreen::micButton() const { return m_mic; }
QAbstractButton *GroupCallScreen::camButton() const { return m_cam; }
QAbstractButton *GroupCallScreen::leaveButton() const { return m_leave; }
QAbstractButton *GroupCallScreen::devicesButton() const { return m_devices; }

void GroupCallScreen::openDeviceMenu()
{
    if (!m_session || m_session->left())
        return;
    QPointer<GroupCallSession> session = m_session;
    QMenu *menu =
        callDeviceMenu(this, m_session->devices(), m_session->video(), [session](DeviceKind kind, const QString &id) {
            if (session)
                session->switchDevice(kind, id);
        });
    menu->popup(m_devices->mapToGlobal(QPoint(0, -menu->sizeHint().height() - 8)));
}

void GroupCallScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QLinearGradient bg(0, 0, width(), height());
    bg.setColorAt(0, QColor(0xFF0B1F44));
    bg.setColorAt(1, QColor(0xFF173E78));
    p.fillRect(rect(), bg);
}

} // namespace mw
