#include "calls/call_screen.h"

#include "calls/call_texts.h"
#include "calls/media_engine.h"
#include "calls/round_call_button.h"

#include "home/home.h"
#include "home/home_state.h"
#include "ui/avatar_paint.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace mw {

namespace {
constexpr char16_t kVideocamOff = 0xE04C;
constexpr int kAvatar = 132;
const QString kTitle = QStringLiteral("Teste de câmera");

QFont pointFont(qreal points, bool bold)
{
    QFont f = Theme::font();
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}
} // namespace

QString previewFailureText(const QString &failure)
{
    const QString lower = failure.toLower();
    if (failure.contains(QLatin1String("NotAllowed")) || lower.contains(QLatin1String("permission"))
        || lower.contains(QLatin1String("denied")))
        return QStringLiteral("O %1 bloqueou o acesso. Abra Configurações do %1 > Privacidade e segurança, entre em "
                              "Microfone e em Câmera e permita o acesso para aplicativos de desktop.")
            .arg(osName());
    if (failure.contains(QLatin1String("NotFound")) || lower.contains(QLatin1String("not found")))
        return QStringLiteral("Não encontrei o dispositivo escolhido. Ele está conectado? Você pode trocar em "
                              "Configurações > Áudio e vídeo.");
    return QStringLiteral("Não consegui iniciar o áudio/vídeo: ") + failure;
}

CallScreen::CallScreen(QString camId, QString speakerId, QColor avatarColor, QWidget *parent)
    : QDialog(parent), m_camId(std::move(camId)), m_speakerId(std::move(speakerId)), m_color(avatarColor)
{
    setObjectName(QStringLiteral("cameraPreview"));
    setWindowTitle(kTitle);
    setAccessibleName(kTitle);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(640, 420);
    m_cam = new RoundCallButton(icons::videocam, RoundCallButton::Kind::toggle, this);
    m_close = new RoundCallButton(icons::close, RoundCallButton::Kind::red, this);
    m_close->setLook(icons::close, false, QStringLiteral("Fechar"));
    connect(m_cam, &QAbstractButton::clicked, this, [this] {
        if (!m_preview)
            return;
        m_camOn = !m_camOn;
        m_preview->setEnabled(m_camOn);
        refresh();
    });
    connect(m_close, &QAbstractButton::clicked, this, [this] { done(QDialog::Accepted); });

    // The failure panel.
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("previewFailure"));
    m_panel->setAttribute(Qt::WA_StyledBackground);
    m_panel->setStyleSheet(
        QStringLiteral("#previewFailure { background: rgba(255,255,255,20); border-radius: 16px; }"));
    m_panel->setFixedWidth(420);
    auto *col = new QVBoxLayout(m_panel);
    col->setContentsMargins(24, 22, 24, 22);
    col->setSpacing(14);
    col->addWidget(Theme::iconLabel(icons::warning, 36, QColor(0xFFFFC857), m_panel), 0, Qt::AlignHCenter);
    m_panelText = new QLabel(m_panel);
    m_panelText->setObjectName(QStringLiteral("previewFailureText"));
    m_panelText->setWordWrap(true);
    m_panelText->setAlignment(Qt::AlignCenter);
    m_panelText->setTextFormat(Qt::PlainText);
    m_panelText->setStyleSheet(QStringLiteral("color: white;"));
    col->addWidget(m_panelText);
    auto *buttons = new QHBoxLayout;
    auto *close = new QPushButton(QStringLiteral("Fechar"), m_panel);
    auto *retry = new QPushButton(QStringLiteral("Tentar de novo"), m_panel);
    retry->setObjectName(QStringLiteral("previewRetry"));
    retry->setProperty("mwRole", "filled");
    for (QPushButton *b : {close, retry}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setAccessibleName(b->text());
        buttons->addWidget(b);
    }
    col->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    connect(retry, &QPushButton::clicked, this, [this] { start(); });
    m_retry = retry;
    m_panel->hide();
    // Opening the camera can take a moment: the screen shows first.
    QTimer::singleShot(0, this, [this] { start(); });
    refresh();
}

CallScreen::~CallScreen() { release(); }

void CallScreen::start()
{
    release();
    m_starting = true;
    m_error.reset();
    refresh();
    auto *preview = new CameraPreview(m_camId, QString(), this);
    try {
        preview->start();
        m_preview = preview;
        m_camOn = true;
        connect(preview->frames(), &VideoFrameSink::frameArrived, this, qOverload<>(&QWidget::update));
    } catch (...) {
        delete preview;
        m_error = previewFailureText(failureText(std::current_exception()));
    }
    // The chosen output has nothing to play here; choosing it cannot fail the preview.
    m_starting = false;
    refresh();
}

void CallScreen::release()
{
    if (m_preview) {
        CameraPreview *p = std::exchange(m_preview, nullptr);
        delete p; // stops the camera before its frames go
    }
}

void CallScreen::done(int r)
{
    release();
    QDialog::done(r);
}

void CallScreen::refresh()
{
    m_cam->setEnabled(m_preview != nullptr);
    m_cam->setLook(m_camOn ? icons::videocam : kVideocamOff, !m_camOn,
                   m_camOn ? QStringLiteral("Desligar câmera") : QStringLiteral("Ligar câmera"));
    m_panel->setVisible(m_error.has_value());
    if (m_error)
        m_panelText->setText(*m_error);
    resizeEvent(nullptr);
    update();
}

QString CallScreen::statusText() const
{
    if (m_starting)
        return QStringLiteral("Iniciando áudio e vídeo...");
    if (m_error)
        return QStringLiteral("Não foi possível iniciar");
    return QStringLiteral("Prévia da câmera");
}

bool CallScreen::showsPicture() const { return m_preview && m_camOn; }
QAbstractButton *CallScreen::camButton() const { return m_cam; }
QAbstractButton *CallScreen::closeButton() const { return m_close; }
QAbstractButton *CallScreen::retryButton() const { return m_retry; }

void CallScreen::resizeEvent(QResizeEvent *)
{
    const int gap = 22;
    const int total = 2 * RoundCallButton::kSize + gap;
    m_cam->move((width() - total) / 2, height() - 30 - RoundCallButton::kSize);
    m_close->move(m_cam->x() + RoundCallButton::kSize + gap, m_cam->y());
    m_panel->adjustSize();
    m_panel->move((width() - m_panel->width()) / 2, (height() - m_panel->height()) / 2);
}

void CallScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, 0, height());
    bg.setColorAt(0, QColor(0xFF0E2447));
    bg.setColorAt(1, QColor(0xFF0B1628));
    p.fillRect(rect(), bg);
    const QImage frame = showsPicture() ? m_preview->frames()->frame() : QImage();
    if (!frame.isNull()) {
        const QSizeF scaled = QSizeF(frame.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        QRectF r(QPointF(0, 0), scaled);
        r.moveCenter(QRectF(rect()).center());
        p.save();
        p.translate(width(), 0);
        p.scale(-1, 1);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(r, frame);
        p.restore();
    } else if (!m_error) {
        const QPointF centre(width() / 2.0, height() / 2.0 - 40);
        const QRectF circle(centre.x() - kAvatar / 2.0, centre.y() - kAvatar / 2.0, kAvatar, kAvatar);
        paintAvatar(p, circle, QStringLiteral("T"), m_color, QPixmap(), false, std::nullopt);
        p.setPen(Qt::white);
        p.setFont(pointFont(20, true));
        p.drawText(QRectF(0, circle.bottom() + 16, width(), 36), Qt::AlignHCenter | Qt::AlignTop, kTitle);
    }
    QLinearGradient bar(0, 0, 0, 96);
    bar.setColorAt(0, QColor(0, 0, 0, 150));
    bar.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRect(0, 0, width(), 96), bar);
    p.setPen(Qt::white);
    p.setFont(Theme::iconFont(22));
    p.drawText(QRect(24, 20, 28, 40), Qt::AlignCenter, Theme::glyph(icons::videocam));
    p.setFont(pointFont(15, true));
    p.drawText(QRect(62, 18, width() - 140, 24), Qt::AlignLeft | Qt::AlignVCenter, kTitle);
    p.setPen(QColor(255, 255, 255, 190));
    p.setFont(pointFont(11, false));
    p.drawText(QRect(62, 42, width() - 140, 20), Qt::AlignLeft | Qt::AlignVCenter, statusText());
}

void openCall(QPointer<HomeState> home)
{
    if (!home || !home->shown())
        return;
    QColor color(0xFFC6A0FF);
    for (const ContactPtr &c : home->all())
        if (c->name == kTitle) {
            color = c->color;
            break;
        }
    QWidget *host = home->screen() ? home->screen()->window() : nullptr;
    auto *screen = new CallScreen(home->camId.value_or(QString()), home->speakerId.value_or(QString()), color, host);
    screen->setAttribute(Qt::WA_DeleteOnClose);
    screen->setWindowFlag(Qt::FramelessWindowHint);
    if (host)
        screen->setGeometry(host->geometry());
    screen->open();
}

} // namespace mw
