#include "home/home_state.h"
#include "calls/device_settings.h"
#include "calls/home_calls.h"
#include "calls/media_engine.h"

#include "feedback/native_notifier.h"
#include "presence/presence_hub.h"

#include "home/data_rights.h"
#include "home/home.h"
#include "home/home_ahead.h"
#include "shell/console_log.h"
#include "ui/theme.h"
#include "shell/desktop_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QTimer>

namespace mw {

namespace {

constexpr int kNetCheckMs = 30000;
constexpr int kRefreshMs = 300000;
constexpr int kSaveDebounceMs = 700;

// Colours are stored as an unsigned 32-bit ARGB number, so 0xFF238BE8 is kept as 4280519656. The
// cast to quint32 brings back the same bits, alpha included. A missing key gives the fallback.
QColor colourSetting(const char *key, const QColor &fallback)
{
    const auto v = AppPrefs::intOrNull(QString::fromLatin1(key));
    return v ? QColor::fromRgba(QRgb(quint32(*v))) : fallback;
}

QString stringSetting(const char *key, const QString &fallback)
{
    return AppPrefs::stringOrNull(QString::fromLatin1(key)).value_or(fallback);
}

void warn(const char *what, const std::exception &e)
{
    qCWarning(lcHome).noquote() << QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromUtf8(e.what());
}

// The call tear-down lives with the calls; nothing else must finish before quitting.
QCoro::Task<> prepareQuit() { co_return; }

} // namespace

// Each function starts a new request when called, so one ListSources can serve every reload.
ListSources ListSources::backend()
{
    return {[] { return Backend::myContacts(); }, [] { return Backend::chatSummaries(); },
            [] { return Backend::myGroups(); }};
}

HomeState::HomeState(Home *screen, QString userId, bool dark)
    : QObject(screen), detail::ChatPaneHolder(new ChatPane(userId, static_cast<ChatHost *>(this))), m_screen(screen),
      m_userId(std::move(userId)), m_dark(dark), m_lastSavedDark(dark)
{
    microphone = defaultDeviceLabel(QStringLiteral("mic"));
    speaker = defaultDeviceLabel(QStringLiteral("speaker"));
    camera = defaultDeviceLabel(QStringLiteral("cam"));
    loadSavedSettings();
    savedSettingsJson = settingsJson();
}

HomeState::~HomeState() { tearDown(); }

// False from the first step of tearDown(), and also once the Home widget is destroyed, because
// m_screen is a QPointer that clears itself.
bool HomeState::shown() const { return !m_ended && m_screen; }
Home *HomeState::screen() const { return m_screen; }

// Gives a usable entry even with no conversations. The index is clamped because a reload can
// shorten the list: with 3 entries, index 7 gives the last one and -1 the first.
ContactPtr HomeState::person() const
{
    const auto list = all();
    if (list.isEmpty()) {
        // One placeholder is shared by all callers for the life of the program, so anything
        // written to it would show up in every later empty list.
        static const ContactPtr nobody = [] {
            auto c = std::make_shared<Contact>();
            c->initial = QStringLiteral("?");
            c->color = QColor(Qt::gray);
            return c;
        }();
        return nobody;
    }
    return list.at(qBound(0, selectedIndex, int(list.size()) - 1));
}

QColor HomeState::bg() const { return m_dark ? nightBg : homeBase(false).page; }
QColor HomeState::selectedBg() const { return homeBase(m_dark).selectedBg; }

void HomeState::loadSavedSettings()
{
    sounds = AppPrefs::boolOr(QStringLiteral("sounds"), sounds);
    presenceSounds = AppPrefs::boolOr(QStringLiteral("presenceSounds"), presenceSounds);
    notifications = AppPrefs::boolOr(QStringLiteral("notifications"), notifications);
    callSounds = AppPrefs::boolOr(QStringLiteral("callSounds"), callSounds);
    preview = AppPrefs::boolOr(QStringLiteral("preview"), preview);
    speakerVolume = qBound(0.0, AppPrefs::doubleOr(QStringLiteral("speakerVolume"), speakerVolume), 100.0);
    wallpaper = qBound(0.0, AppPrefs::doubleOr(QStringLiteral("wallpaper"), wallpaper), 1.0);
    outgoingBubble = colourSetting("outgoingBubble", outgoingBubble);
    incomingBubble = colourSetting("incomingBubble", incomingBubble);
    accent = colourSetting("accent", accent);
    nightBg = colourSetting("nightBg", nightBg);
    microphone = stringSetting("microphone", microphone);
    speaker = stringSetting("speaker", speaker);
    camera = stringSetting("camera", camera);
    micId = AppPrefs::stringOrNull(QStringLiteral("micId"));
    speakerId = AppPrefs::stringOrNull(QStringLiteral("speakerId"));
    camId = AppPrefs::stringOrNull(QStringLiteral("camId"));
    noiseCancel = AppPrefs::boolOr(QStringLiteral("noiseCancel"), noiseCancel);
    hideIp = AppPrefs::boolOr(QStringLiteral("hideIp"), hideIp);
}

PrefEntries HomeState::settingsSnapshot() const
{
    auto opt = [](const std::optional<QString> &v) { return v ? QVariant(*v) : QVariant(); };
    auto colour = [](const QColor &c) { return QVariant(qint64(quint32(c.rgba()))); };
    return {
        {QStringLiteral("dark"), m_dark},
        {QStringLiteral("sounds"), sounds},
        {QStringLiteral("presenceSounds"), presenceSounds},
        {QStringLiteral("notifications"), notifications},
        {QStringLiteral("callSounds"), callSounds},
        {QStringLiteral("preview"), preview},
        {QStringLiteral("speakerVolume"), speakerVolume},
        {QStringLiteral("wallpaper"), wallpaper},
        {QStringLiteral("outgoingBubble"), colour(outgoingBubble)},
        {QStringLiteral("incomingBubble"), colour(incomingBubble)},
        {QStringLiteral("accent"), colour(accent)},
        {QStringLiteral("nightBg"), colour(nightBg)},
        {QStringLiteral("noiseCancel"), noiseCancel},
        {QStringLiteral("hideIp"), hideIp},
        {QStringLiteral("micId"), opt(micId)},
        {QStringLiteral("speakerId"), opt(speakerId)},
        {QStringLiteral("camId"), opt(camId)},
        {QStringLiteral("microphone"), microphone},
        {QStringLiteral("speaker"), speaker},
        {QStringLiteral("camera"), camera},
    };
}

QString HomeState::settingsJson() const
{
    QJsonObject o;
    for (const auto &[key, value] : settingsSnapshot())
        o.insert(key, value.isValid() ? QJsonValue::fromVariant(value) : QJsonValue());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void HomeState::_scheduleSave()
{
    if (m_ended)
        return;
    if (!saveTimer) {
        saveTimer = new QTimer(this);
        saveTimer->setSingleShot(true);
        saveTimer->setInterval(kSaveDebounceMs);
        // Never early: a coarse timer may fire a few per cent before the 700 ms.
        saveTimer->setTimerType(Qt::PreciseTimer);
        connect(saveTimer, &QTimer::timeout, this, &HomeState::saveIfChanged);
    }
    saveTimer->start();
}

void HomeState::saveIfChanged()
{
    const QString now = settingsJson();
    if (savedSettingsJson && *savedSettingsJson == now)
        return;
    savedSettingsJson = now;
    AppPrefs::setMany(settingsSnapshot());
}

void HomeState::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    rebuild();
}

// Works once per state: a second call, or a call after tearDown(), does nothing.
void HomeState::start()
{
    if (m_started || m_ended)
        return;
    m_started = true;

    // 1. Settings were read when the state was made.
    // 2. Desktop handlers.
    auto *desktop = DesktopService::instance();
    // The desktop service and the notifier are shared instances that may hold these callbacks
    // after this state is gone, hence the guarded pointer instead of a bare this.
    QPointer<HomeState> self(this);
    desktop->onStatus = [self](QString status) {
        if (self && self->shown())
            self->changeStatus(status);
    };
    NativeNotifier::instance()->handler = [self](QString action, QString payload) {
        if (self && self->shown())
            self->onNativeResponse(action, payload);
    };
    desktop->onPrepareQuit = [] { return prepareQuit(); };
    HomeCalls::attach(*this); // one-to-one calls: signals, the incoming card, placing calls
    validateSavedDevices(this); // saved devices that are gone fall back to the defaults

    // 3. Network watch.
    netTimer = new QTimer(this);
    netTimer->setInterval(kNetCheckMs);
    connect(netTimer, &QTimer::timeout, this, [this] { checkNetwork(); });
    netTimer->start();
    // The first check runs now; otherwise the status would stay at its default for the first 30
    // seconds.
    checkNetwork();

    // 4. The account load, not awaited.
    accountLoad();
}

QCoro::Task<> HomeState::checkNetwork()
{
    QPointer<HomeState> self(this);
    const bool reachable = co_await Backend::isReachable();
    // self must be tested before any member is used: the state may have been destroyed while the
    // coroutine was suspended.
    if (!self || !self->shown())
        co_return;
    // No change, no rebuild, so a steady connection costs nothing on the screen.
    if (reachable == online)
        co_return;
    online = reachable;
    rebuild();
}

QCoro::Task<> HomeState::accountLoad()
{
    QPointer<HomeState> self(this);
    // The profile and the lists are fetched side by side; the profile is applied first.
    QCoro::Task<std::optional<MyProfile>> profileTask = firstProfileLoad();
    QCoro::Task<> listTask = reloadContacts(true);
    ahead.reset();
    try {
        const std::optional<MyProfile> profile = co_await std::move(profileTask);
        if (self && profile && shown()) {
            myName = profile->displayName;
            myUsername = profile->username;
            myStatus = profile->status;
            myMessage = profile->personalMessage;
            myAvatarUrl = profile->avatarUrl;
            myBadge = profile->verifiedKind;
            DesktopService::instance()->setStatus(myStatus);
            rebuild();
        }
    } catch (const std::exception &e) {
        if (self && shown())
            toast(QStringLiteral("Não consegui carregar seu perfil: ") + Backend::friendlyError(e));
    }
    co_await std::move(listTask);
    if (!self || !shown())
        co_return;
    // After the list's first frame: nothing of the session's start delays it.
    QTimer::singleShot(0, this, [this] {
        if (!shown())
            return;
        startSession();
        startPresence();
    });
}

QCoro::Task<std::optional<MyProfile>> HomeState::firstProfileLoad()
{
    if (ahead && ahead->userId == m_userId)
        return std::move(ahead->profile);
    return Backend::myProfile();
}

ListSources HomeState::listSources(bool first)
{
    if (first && ahead && ahead->userId == m_userId)
        return HomeAhead::listsOf(ahead);
    return sources;
}

void HomeState::startSession()
{
    QPointer<HomeState> self(this);
    startPresence();
    contactsFeed = Backend::watchContacts(this, [self] {
        if (self && self->shown())
            self->reloadContacts();
    });
    messagesFeed = Backend::watchMessages(
        this,
        [self](const ChatMessage &row) {
            if (self && self->shown())
                self->onMessageInsert(row);
        },
        [self](const ChatMessage &row) {
            if (self && self->shown())
                self->onMessageUpdate(row);
        });
    // Back after the socket was away: read the list and the open chat again.
    Backend::onFeedResumed(this, [self] {
        if (!self || !self->shown())
            return;
        self->reloadContacts();
        self->chat->reloadLatest(self->chat->current());
    });
    startPresence();
    chat->resumeOutbox();
    loadMfa();
    checkLegal(QPointer<HomeState>(this));
    loadBlocks();
    startCallWatch();
    loadVerification();
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(kRefreshMs);
    connect(refreshTimer, &QTimer::timeout, this, [this] { loadVerification(); });
    refreshTimer->start();
    Backend::registerDevice();
    warmIce();
}

QCoro::Task<> HomeState::loadMfa()
{
    QPointer<HomeState> self(this);
    try {
        const auto factor = co_await Backend::mfaFactorId();
        if (self && shown()) {
            mfaEnabled = factor.has_value();
            rebuild();
        }
    } catch (const std::exception &e) {
        warn("estado da verificação em duas etapas indisponível", e);
    }
}

QCoro::Task<> HomeState::loadBlocks()
{
    QPointer<HomeState> self(this);
    try {
        const QList<BlockedUser> blocks = co_await Backend::myBlocks();
        if (!self || !shown())
            co_return;
        // Cleared only once the new list has arrived, so a failed request keeps the previous
        // blocks. The set belongs to the chat pane, which therefore sees the change directly.
        blockedIds.clear();
        for (const auto &b : blocks)
            blockedIds.insert(b.userId);
        rebuild();
    } catch (const std::exception &e) {
        warn("lista de bloqueios indisponível", e);
    }
}

QCoro::Task<> HomeState::warmIce()
{
    warmUpCallMedia();
    co_await Backend::iceServers();
}

void HomeState::tearDown()
{
    if (m_ended)
        return;
    m_ended = true;
    for (QTimer *t : {saveTimer, netTimer, callsPoll, callsDebounce, refreshTimer})
        if (t)
            t->stop();
    // A change made in the last 700 ms is still written.
    if (saveTimer && m_started)
        saveIfChanged();
    if (callsFeed)
        callsFeed();
    auto *desktop = DesktopService::instance();
    desktop->onStatus = nullptr;
    desktop->onPrepareQuit = nullptr;
    NativeNotifier::instance()->handler = nullptr;
    if (HomeCalls *calls = HomeCalls::of(*this))
        calls->tearDown(); // before the rooms go, so the peer hears the hang-up
    if (hub) {
        hub->dispose(); // leaves every room; the hub is this state's child and ends with it
        hub = nullptr;
    }
    if (contactsFeed)
        contactsFeed();
    if (messagesFeed)
        messagesFeed();
    // The incoming call's ring, the call and the presence hub belong to their owners' objects,
    // children of this state; they end with it.
    for (QTimer *t : std::as_const(typingTimers))
        t->stop();
    typingTimers.clear();
}

} // namespace mw
