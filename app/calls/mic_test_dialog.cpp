#include "calls/mic_test_dialog.h"
#include "calls/call_texts.h"
#include "calls/media_devices.h"

#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QVBoxLayout>

#include <gst/gst.h>

#include <cmath>
#include <mutex>

namespace mw {

// 24 bars; the lit ones in the accent colour, amber from 70 %, red from 90 %.
class MicLevelMeter : public QWidget {
public:
    MicLevelMeter(QColor accent, QWidget *parent) : QWidget(parent), m_accent(accent) { setFixedHeight(16); }
    void setLevel(double level)
    {
        m_level = level;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int bars = 24, gap = 3;
        const double w = (width() - gap * (bars - 1)) / double(bars);
        const int lit = int(std::lround(m_level * bars));
        for (int i = 0; i < bars; ++i) {
            QColor c = i < lit ? (i < 16.8   ? m_accent
                                  : i < 21.6 ? QColor(0xFFFFC857)
                                             : QColor(0xFFFF6B6B))
                               : QColor(128, 128, 128, 61);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(i * (w + gap), 0, w, height()), 2, 2);
        }
    }

private:
    QColor m_accent;
    double m_level = 0;
};

// Bus messages come from streaming threads: copied and posted to the dialog.
struct MicTestDialog::Bus {
    // Held by the bus handler from its check of target until the call is posted, so release cannot
    // clear the pointer, and the dialog cannot go away, in between.
    std::mutex mutex;
    MicTestDialog *target = nullptr;
};

MicTestDialog::MicTestDialog(MediaChoice devices, std::optional<QString> micLabel, double volume, QColor accent,
                             QWidget *parent, int takeSeconds)
    : QDialog(parent), m_devices(std::move(devices)), m_micLabel(std::move(micLabel)),
      m_volume(std::clamp(volume, 0.0, 1.0)), m_accent(accent), m_takeSeconds(takeSeconds),
      m_bus(std::make_shared<Bus>())
{
    ensureGstreamer();
    m_bus->target = this;
    setWindowTitle(QStringLiteral("Teste de microfone"));
    setFixedWidth(420);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 22, 24, 18);
    col->setSpacing(14);
    auto *title = new QLabel(QStringLiteral("Teste de microfone"), this);
    title->setFont(Theme::font(18, QFont::Bold));
    col->addWidget(title);
    auto *row = new QHBoxLayout;
    row->addWidget(Theme::iconLabel(icons::mic, 22, m_accent, this));
    auto *label = new QLabel(
        m_micLabel && !m_micLabel->isEmpty() ? *m_micLabel : QStringLiteral("Microfone padrão do %1").arg(osName()),
        this);
    label->setObjectName(QStringLiteral("micLabel"));
    row->addWidget(label, 1);
    col->addLayout(row);
    m_meter = new MicLevelMeter(m_accent, this);
    col->addWidget(m_meter);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("micStatus"));
    m_status->setWordWrap(true);
    col->addWidget(m_status);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Fechar"), this);
    connect(close, &QPushButton::clicked, this, [this] { done(0); });
    m_take = new QPushButton(this);
    m_take->setDefault(true);
    connect(m_take, &QPushButton::clicked, this, &MicTestDialog::startTake);
    buttons->addWidget(close);
    buttons->addWidget(m_take);
    col->addLayout(buttons);
    m_countdown.setInterval(1000);
    connect(&m_countdown, &QTimer::timeout, this, &MicTestDialog::tick);
    refresh();
}

// Covers a dialog destroyed without having been closed. After done it finds nothing left to free,
// as release can run twice.
MicTestDialog::~MicTestDialog() { release(); }

QString MicTestDialog::statusText() const
{
    switch (m_phase) {
    case Phase::idle: return QStringLiteral("Clique em \"Gravar\" e fale normalmente por 5 segundos.");
    case Phase::recording: return QStringLiteral("Gravando... fale agora! (%1 s)").arg(m_secondsLeft);
    case Phase::playing: return QStringLiteral("Reproduzindo a sua gravação...");
    case Phase::done:
        return m_peak >= 0.08
                   ? QStringLiteral("Tudo certo! Se você se ouviu bem, o microfone está funcionando.")
                   : QStringLiteral("Quase não ouvi sua voz. Confira se o microfone certo está escolhido e se ele "
                                    "não está mudo no %1.")
                         .arg(osName());
    case Phase::error: return m_error.value_or(QStringLiteral("Algo deu errado."));
    }
    return {};
}

void MicTestDialog::refresh()
{
    m_status->setText(statusText());
    m_status->setStyleSheet(m_phase == Phase::error ? QStringLiteral("color: #FF6B6B;") : QString());
    m_meter->setLevel(m_level);
    m_take->setText(m_phase == Phase::idle ? QStringLiteral("Gravar") : QStringLiteral("Testar de novo"));
    m_take->setIcon(QIcon());
    m_take->setEnabled(m_phase != Phase::recording && m_phase != Phase::playing);
}

namespace {
GstBusSyncReply onBus(GstBus *, GstMessage *msg, gpointer data);
}

void MicTestDialog::startTake()
{
    stopPipeline();
    m_phase = Phase::recording;
    m_level = m_peak = 0;
    m_secondsLeft = m_takeSeconds;
    m_error.reset();
    refresh();
    try {
        // A folder of our own for every take: nobody else can read the voice or plant a link.
        if (m_path.size())
            QFile::remove(m_path);
        m_folder.reset();
        QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (base.isEmpty() || !QDir(base).exists())
            base = QDir::tempPath();
        m_folder = std::make_unique<QTemporaryDir>(base + QStringLiteral("/murmelwick-mic-XXXXXX"));
        if (!m_folder->isValid())
            throw std::runtime_error("no private folder for the recording");
        QFile::setPermissions(m_folder->path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_path = m_folder->path() + QStringLiteral("/mic_test-") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                 + QStringLiteral(".wav");
        const MediaSetup setup = setupFor(m_devices, false, false);
        GstElement *mic = setup.micElement.isEmpty() ? deviceElement(DeviceKind::microphone, setup.micId) : nullptr;
        QString desc =
            QStringLiteral("audioconvert name=in ! audioresample ! audio/x-raw,rate=44100,channels=2 ! "
                           "level name=level interval=80000000 post-messages=true ! wavenc ! filesink name=file");
        if (!setup.micElement.isEmpty())
            desc = setup.micElement + QStringLiteral(" ! ") + desc;
        GError *err = nullptr;
        m_pipeline = gst_parse_launch(desc.toUtf8().constData(), &err);
        if (!m_pipeline || err) {
            const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("pipeline");
            g_clear_error(&err);
            if (mic)
                gst_object_unref(gst_object_ref_sink(mic));
            throw std::runtime_error(text.toStdString());
        }
        if (mic) {
            gst_bin_add(GST_BIN(m_pipeline), mic);
            GstElement *in = gst_bin_get_by_name(GST_BIN(m_pipeline), "in");
            gst_element_link(mic, in);
            gst_object_unref(in);
        }
        GstElement *file = gst_bin_get_by_name(GST_BIN(m_pipeline), "file");
        g_object_set(file, "location", QFile::encodeName(m_path).constData(), nullptr);
        gst_object_unref(file);
        GstBus *bus = gst_element_get_bus(m_pipeline);
        gst_bus_set_sync_handler(bus, onBus, new std::shared_ptr<Bus>(m_bus),
                                 [](gpointer d) { delete static_cast<std::shared_ptr<Bus> *>(d); });
        gst_object_unref(bus);
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw std::runtime_error("the microphone could not start");
        m_countdown.start();
    } catch (const std::exception &e) {
        fail(QStringLiteral("Não consegui usar o microfone: ") + QString::fromUtf8(e.what()));
    }
}

namespace {
GstBusSyncReply onBus(GstBus *, GstMessage *msg, gpointer data)
{
    auto &bus = **static_cast<std::shared_ptr<MicTestDialog::Bus> *>(data);
    std::function<void(MicTestDialog *)> call;
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ELEMENT: {
        const GstStructure *s = gst_message_get_structure(msg);
        if (s && gst_structure_has_name(s, "level")) {
            const GValue *peaks = gst_structure_get_value(s, "peak");
            double db = -120;
            // The level element hands its per-channel values as a GValueArray.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (peaks && G_VALUE_HOLDS(peaks, G_TYPE_VALUE_ARRAY)) {
                auto *arr = static_cast<GValueArray *>(g_value_get_boxed(peaks));
                for (guint i = 0; arr && i < arr->n_values; ++i)
                    db = std::max(db, g_value_get_double(g_value_array_get_nth(arr, i)));
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            call = [db](MicTestDialog *d) { QMetaObject::invokeMethod(d, "levelArrived", Q_ARG(double, db)); };
        }
        break;
    }
    case GST_MESSAGE_EOS: call = [](MicTestDialog *d) { QMetaObject::invokeMethod(d, "eosArrived"); }; break;
    case GST_MESSAGE_ERROR: {
        GError *err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("erro");
        g_clear_error(&err);
        call = [text](MicTestDialog *d) { QMetaObject::invokeMethod(d, "errorArrived", Q_ARG(QString, text)); };
        break;
    }
    default: break;
    }
    if (call) {
        std::lock_guard lock(bus.mutex);
        if (MicTestDialog *d = bus.target)
            QMetaObject::invokeMethod(
                d, [d, call] { call(d); }, Qt::QueuedConnection);
    }
    return GST_BUS_PASS;
}
} // namespace

void MicTestDialog::onLevel(double peakDb)
{
    // Levels that were still queued when the recording ended are dropped, so they cannot move the
    // meter during playback.
    if (m_phase != Phase::recording)
        return;
    // Maps -60..0 dB to 0..1: -30 dB gives 0.5, which lights 12 of the 24 bars, and anything below
    // -60 dB stays at 0.
    m_level = std::clamp((peakDb + 60.0) / 60.0, 0.0, 1.0);
    m_peak = std::max(m_peak, m_level);
    refresh();
}

void MicTestDialog::tick()
{
    // With a five second take the first four ticks show 4, 3, 2 and 1, and the fifth ends the
    // recording, so the timer runs the full five seconds.
    if (m_secondsLeft <= 1) {
        m_countdown.stop();
        finishRecording();
        return;
    }
    --m_secondsLeft;
    refresh();
}

// The phase stays at recording until the end of stream comes back through the bus; that keeps the
// take button off and tells onEos which pipeline has ended.
void MicTestDialog::finishRecording()
{
    // An end of stream lets the WAV writer finish its header; playback starts on its arrival.
    if (m_pipeline)
        gst_element_send_event(m_pipeline, gst_event_new_eos());
}

void MicTestDialog::onEos()
{
    // Both pipelines report their end here and the phase tells them apart. The recorder is stopped
    // first because playback reuses m_pipeline and reads the file that the recorder has to close.
    if (m_phase == Phase::recording) {
        stopPipeline();
        startPlayback();
    } else if (m_phase == Phase::playing) {
        stopPipeline();
        m_phase = Phase::done;
        m_level = 0;
        refresh();
    }
}

void MicTestDialog::onError(const QString &text)
{
    if (m_phase == Phase::recording)
        fail(QStringLiteral("Não consegui usar o microfone: ") + text);
    else if (m_phase == Phase::playing)
        fail(QStringLiteral("Não consegui tocar a gravação: ") + text);
}

void MicTestDialog::startPlayback()
{
    if (m_path.isEmpty() || !QFile::exists(m_path)) {
        fail(QStringLiteral("A gravação não gerou nenhum arquivo."));
        return;
    }
    // Set before the pipeline starts, so that an end or error from it is handled as playback and
    // not as recording.
    m_phase = Phase::playing;
    m_level = 0;
    refresh();
    try {
        const MediaSetup setup = setupFor(m_devices, false, false);
        GstElement *speaker =
            setup.speakerElement.isEmpty() ? deviceElement(DeviceKind::speaker, setup.speakerId) : nullptr;
        QString desc = QStringLiteral("filesrc name=file ! wavparse ! audioconvert ! audioresample ! volume name=vol ! "
                                      "audioconvert name=out");
        if (!setup.speakerElement.isEmpty())
            desc += QStringLiteral(" ! ") + setup.speakerElement;
        GError *err = nullptr;
        m_pipeline = gst_parse_launch(desc.toUtf8().constData(), &err);
        if (!m_pipeline || err) {
            const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("pipeline");
            g_clear_error(&err);
            throw std::runtime_error(text.toStdString());
        }
        if (speaker) {
            gst_bin_add(GST_BIN(m_pipeline), speaker);
            GstElement *out = gst_bin_get_by_name(GST_BIN(m_pipeline), "out");
            gst_element_link(out, speaker);
            gst_object_unref(out);
        }
        GstElement *file = gst_bin_get_by_name(GST_BIN(m_pipeline), "file");
        g_object_set(file, "location", QFile::encodeName(m_path).constData(), nullptr);
        gst_object_unref(file);
        GstElement *vol = gst_bin_get_by_name(GST_BIN(m_pipeline), "vol");
        g_object_set(vol, "volume", m_volume, nullptr);
        gst_object_unref(vol);
        GstBus *bus = gst_element_get_bus(m_pipeline);
        gst_bus_set_sync_handler(bus, onBus, new std::shared_ptr<Bus>(m_bus),
                                 [](gpointer d) { delete static_cast<std::shared_ptr<Bus> *>(d); });
        gst_object_unref(bus);
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw std::runtime_error("the output could not start");
    } catch (const std::exception &e) {
        fail(QStringLiteral("Não consegui tocar a gravação: ") + QString::fromUtf8(e.what()));
    }
}

void MicTestDialog::fail(const QString &text)
{
    // Without this a later tick would go on counting and redraw a take that has already failed.
    m_countdown.stop();
    stopPipeline();
    m_phase = Phase::error;
    m_error = text;
    m_level = 0;
    refresh();
}

void MicTestDialog::stopPipeline()
{
    if (!m_pipeline)
        return;
    // Going to NULL waits for the streaming threads, so it comes before the handler and the
    // pipeline are dropped. Clearing the handler then frees its share of Bus.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
}

void MicTestDialog::release()
{
    m_countdown.stop();
    {
        // The lock covers only the pointer and is let go before stopPipeline. Stopping waits for
        // streaming threads, and one of them may be waiting for this mutex in onBus, so holding it
        // longer could deadlock.
        std::lock_guard lock(m_bus->mutex);
        m_bus->target = nullptr;
    }
    stopPipeline();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    m_path.clear();
    m_folder.reset(); // removes the folder
}

void MicTestDialog::done(int r)
{
    // Comes before the base class hides the dialog and emits finished, so the recording is already
    // gone when a listener hears of the close.
    release();
    QDialog::done(r);
}

} // namespace mw
