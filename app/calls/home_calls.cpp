#include "calls/home_calls.h"

#include "calls/call_session.h"
#include "calls/group_call_screen.h"
#include "calls/group_call_session.h"
#include "calls/live_call_screen.h"
#include "calls/round_call_button.h"

#include "backend/backend.h"
#include "feedback/native_notifier.h"
#include "feedback/sound_service.h"
#include "home/avatar.h"
#include "home/image_cache.h"
#include "home/home.h"
#include "home/groups_flow.h"
#include "home/home_state.h"
#include "presence/presence_hub.h"
#include "shell/accessibility.h"
#include "shell/desktop_service.h"
#include "ui/avatar_paint.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

namespace mw {

HomeCalls::HomeCalls(HomeState &home) : QObject(&home), m_home(home)
{
    setObjectName(QStringLiteral("homeCalls"));
    connect(&home, &HomeState::callSignal, this, &HomeCalls::onCallSignal);
    connect(&home, &HomeState::callNotificationAnswered, this, [this](const QString &kind, const QString &callId) {
        if (!m_home.incoming || m_home.incoming->callId != callId)
            return;
        if (kind == QLatin1String("accept"))
            acceptIncoming();
        else if (kind == QLatin1String("decline"))
            declineIncoming();
    });
}

LiveCallScreen *HomeCalls::liveScreen() const { return m_live; }
GroupCallScreen *HomeCalls::groupScreen() const { return m_group; }

HomeCalls *HomeCalls::attach(HomeState &home)
{
    if (HomeCalls *existing = of(home))
        return existing;
    auto *calls = new HomeCalls(home);
    // The group-call banner sits between the open chat's header and its body.
    if (QWidget *body = home.view.chatBody) {
        if (auto *col = qobject_cast<QVBoxLayout *>(body->parentWidget()->layout()))
            col->insertWidget(col->indexOf(body), calls->buildBanner(body->parentWidget()));
    }
    // Before the program quits, a running call hangs up first.
    auto *desktop = DesktopService::instance();
    QPointer<HomeCalls> self(calls);
    std::function<QCoro::Task<>()> next = desktop->onPrepareQuit;
    desktop->onPrepareQuit = [self, next] { return quitting(self, next); };
    return calls;
}

QCoro::Task<> HomeCalls::quitting(QPointer<HomeCalls> self, std::function<QCoro::Task<>()> next)
{
    if (self && self->m_home.call) {
        try {
            co_await self->m_home.call->hangUp();
        } catch (...) {
        }
    }
    if (self && self->m_home.groupCall) {
        QPointer<GroupCallSession> group = self->m_home.groupCall;
        try {
            co_await group->leave();
        } catch (...) {
        }
    }
    if (next)
        co_await next();
}

void HomeCalls::tearDown()
{
    if (m_home.incoming) {
        m_home.incoming->timer->stop();
        SoundService::instance()->stop(Sfx::callIncoming);
        NativeNotifier::instance()->cancel();
        m_home.incoming.reset();
        delete m_card;
    }
    if (m_home.call && m_home.call->phase() != CallPhase::ended)
        m_home.call->hangUp(); // the hang-up signal goes out at once on the joined room
    if (m_live)
        m_live->done(QDialog::Accepted);
    if (m_home.groupCall)
        m_home.groupCall->leave(); // "bye" goes out at once; the backend is told after
    if (m_group)
        m_group->done(QDialog::Accepted);
}

HomeCalls *HomeCalls::of(const HomeState &home)
{
    return home.findChild<HomeCalls *>(QStringLiteral("homeCalls"), Qt::FindDirectChildrenOnly);
}

QCoro::Task<bool> HomeCalls::sendCallSignal(ContactPtr contact, QVariantMap message)
{
    if (!contact || !contact->conversationId || !m_home.hub)
        co_return false;
    QPointer<PresenceHub> hub = m_home.hub;
    co_return co_await hub->sendSignal(*contact->conversationId, message);
}

QCoro::Task<> HomeCalls::sendWithoutWaiting(ContactPtr contact, QVariantMap message)
{
    co_await sendCallSignal(std::move(contact), std::move(message));
}

void HomeCalls::onCallSignal(const QString &peerId, const QVariantMap &message)
{
    if (!m_home.shown())
        return;
    const ContactPtr entry = m_home.contactById(peerId);
    const QVariant callId = message.value(QStringLiteral("callId"));
    if (!entry || callId.typeId() != QMetaType::QString)
        return;
    const QString id = callId.toString();
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("invite")) {
        if (!m_home.call && !m_home.incoming && !m_home.groupCall) {
            const QVariant v = message.value(QStringLiteral("video"));
            showIncoming(entry, id, v.typeId() == QMetaType::Bool && v.toBool());
        } else {
            sendWithoutWaiting(entry, QVariantMap{{"type", "busy"}, {"callId", id}});
        }
        return;
    }
    if (m_home.incoming && m_home.incoming->callId == id) {
        if (type == QLatin1String("cancel"))
            dismissIncoming(true);
        return;
    }
    if (m_home.call)
        m_home.call->handleSignal(QJsonObject::fromVariantMap(message));
}

void HomeCalls::showIncoming(const ContactPtr &contact, const QString &callId, bool video)
{
    auto incoming = std::make_shared<IncomingCall>();
    incoming->callId = callId;
    incoming->contact = contact;
    incoming->video = video;
    incoming->timer = std::make_unique<QTimer>();
    incoming->timer->setSingleShot(true);
    incoming->timer->setInterval(kRingMs);
    IncomingCall *raw = incoming.get();
    connect(incoming->timer.get(), &QTimer::timeout, this, [this, raw] {
        if (m_home.incoming.get() == raw)
            dismissIncoming(true);
    });
    incoming->timer->start();
    m_home.incoming = incoming;
    buildCard();
    if (m_home.callSounds)
        m_home.playSfx(Sfx::callIncoming);
    sendWithoutWaiting(contact, QVariantMap{{"type", "ringing"}, {"callId", callId}});
    Backend::iceServers(); // warms the cache for the answer
    notifyIfInactive(callId, contact->name, video);
}

QCoro::Task<> HomeCalls::notifyIfInactive(QString callId, QString name, bool video)
{
    QPointer<HomeCalls> self(this);
    const bool active = co_await DesktopService::instance()->isActive();
    if (!self || active || !m_home.incoming || m_home.incoming->callId != callId)
        co_return;
    co_await NativeNotifier::instance()->showCall(callId, name, video);
}

void HomeCalls::buildCard()
{
    delete m_card;
    const IncomingCall &in = *m_home.incoming;
    QWidget *host = m_home.screen();
    auto *card = new QWidget(host);
    card->setObjectName(QStringLiteral("incomingCall"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#incomingCall { background: %1; border: 1px solid %2; border-radius: 18px; }")
                            .arg(m_home.panel().name(QColor::HexArgb), m_home.line().name(QColor::HexArgb)));
    card->setFixedWidth(430);
    a11y::markAlert(card, (in.video ? QStringLiteral("Chamada de vídeo recebida de ")
                                    : QStringLiteral("Chamada de voz recebida de "))
                              + in.contact->name);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(18, 14, 18, 14);
    row->setSpacing(14);
    auto *avatar = new AvatarView(52, card);
    avatar->set(in.contact->initial, in.contact->color, Picture::remote(in.contact->avatarUrl));
    row->addWidget(avatar);
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    QFont nameFont = Theme::font(16, QFont::Bold);
    QWidget *name = m_home.nameWithBadge(in.contact->name, in.contact->verifiedKind, nameFont, m_home.fg());
    name->setObjectName(QStringLiteral("incomingName"));
    name->setAccessibleName(in.contact->name);
    text->addWidget(name);
    auto *line = new QLabel(
        in.video ? QStringLiteral("Chamada de vídeo recebida...") : QStringLiteral("Chamada de voz recebida..."), card);
    line->setObjectName(QStringLiteral("incomingLine"));
    line->setStyleSheet(QStringLiteral("color: %1;").arg(m_home.muted().name()));
    text->addWidget(line);
    row->addLayout(text, 1);
    auto *decline = new RoundCallButton(icons::callEnd, RoundCallButton::Kind::red, card, 48);
    decline->setLook(icons::callEnd, false, QStringLiteral("Recusar"));
    auto *accept =
        new RoundCallButton(in.video ? icons::videocam : icons::call, RoundCallButton::Kind::green, card, 48);
    accept->setLook(in.video ? icons::videocam : icons::call, false, QStringLiteral("Atender"));
    row->addWidget(decline);
    row->addWidget(accept);
    connect(decline, &QAbstractButton::clicked, this, [this] { declineIncoming(); });
    connect(accept, &QAbstractButton::clicked, this, [this] { acceptIncoming(); });
    card->adjustSize();
    if (host)
        card->move((host->width() - card->width()) / 2, 64); // below the window frame's title bar
    card->show();
    card->raise();
    m_card = card;
}

void HomeCalls::dismissIncoming(bool missed)
{
    if (!m_home.incoming)
        return;
    const std::shared_ptr<IncomingCall> in = std::exchange(m_home.incoming, nullptr);
    in->timer->stop();
    SoundService::instance()->stop(Sfx::callIncoming);
    NativeNotifier::instance()->cancel();
    delete m_card;
    if (!missed)
        return;
    record(this, in->callId, QStringLiteral("missed"), 0, true);
    m_home.playSfx(Sfx::callEnd);
    if (m_home.notifications)
        m_home.notifyAnywhere(
            in->contact->color, in->contact->initial,
            in->video ? QStringLiteral("Chamada de vídeo perdida") : QStringLiteral("Chamada de voz perdida"),
            QStringLiteral("chat:") + in->contact->id, in->contact->name, icons::call, NativeNotifier::kMissedCallId);
}

QCoro::Task<> HomeCalls::record(QPointer<HomeCalls> self, QString callId, QString reason, int seconds, bool reload)
{
    try {
        co_await Backend::callEndDirect(callId, reason, seconds);
        if (!reload || !self)
            co_return;
        const QList<CallHistoryEntry> history = co_await Backend::myCallHistory();
        if (self && self->m_home.shown()) {
            self->m_home.callHistory = history;
            self->m_home.rebuild();
        }
    } catch (...) {
    }
}

CallSession *HomeCalls::newSession(const ContactPtr &contact, const QString &callId, bool video, bool caller,
                                   QList<IceServer> ice)
{
    CallConfig cfg;
    cfg.callId = callId;
    cfg.peerName = contact->name;
    cfg.video = video;
    cfg.isCaller = caller;
    cfg.noiseCancel = m_home.noiseCancel;
    cfg.hideIp = m_home.hideIp;
    cfg.devices.micId = m_home.micId.value_or(QString());
    cfg.devices.camId = m_home.camId.value_or(QString());
    cfg.devices.speakerId = m_home.speakerId.value_or(QString());
    cfg.iceServers = std::move(ice);
    QPointer<HomeCalls> self(this);
    ContactPtr peer = contact;
    auto send = [self, peer](QJsonObject message) -> QCoro::Task<bool> {
        if (!self)
            return [](bool v) -> QCoro::Task<bool> { co_return v; }(false);
        return self->sendCallSignal(peer, message.toVariantMap());
    };
    return new CallSession(cfg, send, this);
}

QCoro::Task<> HomeCalls::acceptIncoming()
{
    if (!m_home.incoming)
        co_return;
    const std::shared_ptr<IncomingCall> in = m_home.incoming;
    dismissIncoming(false);
    if (!in->contact->conversationId || !m_home.hub)
        co_return;
    QPointer<HomeCalls> self(this);
    QList<IceServer> ice = co_await Backend::iceServers();
    if (!self || !m_home.shown())
        co_return;
    CallSession *session = newSession(in->contact, in->callId, in->video, false, ice);
    attachSession(session);
    session->startAsCallee();
    openLiveCall(session, in->contact);
}

void HomeCalls::declineIncoming()
{
    if (!m_home.incoming)
        return;
    const std::shared_ptr<IncomingCall> in = m_home.incoming;
    sendWithoutWaiting(in->contact, QVariantMap{{"type", "reject"}, {"callId", in->callId}});
    record(this, in->callId, QStringLiteral("declined"), 0, false);
    dismissIncoming(false);
}

QCoro::Task<> HomeCalls::startCall(ContactPtr entry, bool video)
{
    if (!entry)
        co_return;
    if (entry->isGroup) {
        co_await joinGroupCall(entry, video);
        co_return;
    }
    if (m_home.call || m_home.incoming || m_home.groupCall) {
        m_home.toast(QStringLiteral("Você já está em uma chamada."));
        co_return;
    }
    if (!entry->conversationId || !m_home.hub) {
        m_home.toast(QStringLiteral("A conversa ainda está sendo preparada. Tente de novo em instantes."));
        co_return;
    }
    if (!entry->online) {
        m_home.toast(
            entry->name
            + QStringLiteral(" aparece como offline. A chamada só toca se a pessoa estiver com o Murmelwick aberto."));
        co_return;
    }
    QPointer<HomeCalls> self(this);
    QList<IceServer> ice = co_await Backend::iceServers();
    if (!self || !m_home.shown() || m_home.call || m_home.incoming || m_home.groupCall)
        co_return;
    const QString callId = Backend::newId();
    CallSession *session = newSession(entry, callId, video, true, ice);
    attachSession(session);
    startDirect(callId, *entry->conversationId, video);
    session->startAsCaller();
    openLiveCall(session, entry);
}

QCoro::Task<> HomeCalls::startDirect(QString callId, QString conversationId, bool video)
{
    try {
        co_await Backend::callStartDirect(callId, conversationId, video);
    } catch (...) {
    }
}

void HomeCalls::attachSession(CallSession *session)
{
    m_home.call = session;
    connect(session, &CallSession::changed, this, &HomeCalls::onCallChanged);
    QPointer<HomeCalls> self(this);
    session->onEnded = [self](CallSession *s, const QString &reason) {
        if (!self)
            return;
        self->m_home.ringbackOn = false;
        SoundService::instance()->stop(Sfx::ringback);
        self->m_home.playSfx(Sfx::callEnd);
        const CallRecord rec = recordFor(*s, reason);
        record(self, s->callId(), rec.reason, rec.seconds, true);
    };
    onCallChanged();
}

void HomeCalls::onCallChanged()
{
    CallSession *s = m_home.call;
    const bool ringing = s && (s->phase() == CallPhase::calling || s->phase() == CallPhase::ringing);
    if (ringing && !m_home.ringbackOn) {
        m_home.ringbackOn = true;
        if (m_home.callSounds)
            m_home.playSfx(Sfx::ringback);
    } else if (!ringing && m_home.ringbackOn) {
        m_home.ringbackOn = false;
        SoundService::instance()->stop(Sfx::ringback);
    }
}

void HomeCalls::openLiveCall(CallSession *session, const ContactPtr &contact)
{
    QWidget *host = m_home.screen() ? m_home.screen()->window() : nullptr;
    auto *screen = new LiveCallScreen(session, contact->initial, contact->color, contact->avatarUrl, host);
    screen->setAttribute(Qt::WA_DeleteOnClose);
    screen->setWindowFlag(Qt::FramelessWindowHint);
    if (host)
        screen->setGeometry(host->geometry());
    m_live = screen;
    QPointer<CallSession> guard(session);
    connect(screen, &QDialog::finished, this, [this, guard] { liveCallClosed(guard); });
    screen->open();
}

QCoro::Task<> HomeCalls::liveCallClosed(QPointer<CallSession> session)
{
    QPointer<HomeCalls> self(this);
    if (session) {
        disconnect(session, &CallSession::changed, this, &HomeCalls::onCallChanged);
        co_await session->shutdown();
    }
    if (!self)
        co_return;
    if (session) {
        session->dispose();
        if (m_home.call == session)
            m_home.call = nullptr;
        session->deleteLater();
    }
    m_home.ringbackOn = false;
    SoundService::instance()->stop(Sfx::ringback);
}

// --- group calls ---

QCoro::Task<> HomeCalls::joinGroupCall(ContactPtr entry, bool video)
{
    if (!entry || !entry->isGroup)
        co_return;
    if (m_home.groupCall) {
        m_home.toast(QStringLiteral("Você já está em uma chamada em grupo."));
        co_return;
    }
    if (m_home.call || m_home.incoming) {
        m_home.toast(QStringLiteral("Você já está em uma chamada."));
        co_return;
    }
    if (!entry->conversationId || m_home.userId().isEmpty())
        co_return;
    const QString conversationId = *entry->conversationId;
    bool granted = video;
    if (video) {
        const auto running = m_home.activeCalls.constFind(conversationId);
        if (running != m_home.activeCalls.cend() && running->participants.size() >= 4) {
            granted = false;
            m_home.toast(QStringLiteral("Com mais de 4 pessoas só dá para entrar com voz."));
        }
    }
    QPointer<HomeCalls> self(this);
    QPointer<HomeState> state(&m_home);
    co_await ensureMembers(state, entry);
    if (!self || !m_home.shown())
        co_return;
    QList<IceServer> ice = co_await Backend::iceServers();
    if (!self || !m_home.shown())
        co_return;
    // A second press while the first was still on its way.
    if (m_home.groupCall || m_home.call || m_home.incoming)
        co_return;
    GroupCallJoin joined;
    std::optional<QString> failure;
    try {
        joined = co_await Backend::client().callJoinGroup(conversationId, granted);
    } catch (const std::exception &e) {
        failure = Backend::friendlyError(e);
    }
    if (!self || !m_home.shown())
        co_return;
    if (failure) {
        m_home.toast(*failure);
        co_return;
    }
    if (m_home.groupCall || m_home.call || m_home.incoming) {
        co_return;
    }

    GroupCallConfig cfg;
    cfg.callId = joined.callId;
    cfg.conversationId = conversationId;
    cfg.myUserId = m_home.userId();
    cfg.myName = m_home.myName;
    cfg.video = granted;
    cfg.noiseCancel = m_home.noiseCancel;
    cfg.hideIp = m_home.hideIp;
    cfg.devices.micId = m_home.micId.value_or(QString());
    cfg.devices.camId = m_home.camId.value_or(QString());
    cfg.devices.speakerId = m_home.speakerId.value_or(QString());
    cfg.iceServers = ice;
    cfg.blocked = m_home.blockedIds;
    for (const GroupMember &m : m_home.members.value(entry->id))
        cfg.members.insert(m.userId);
    auto nameOf = [state](const QString &userId) {
        return state ? state->memberName(userId) : QStringLiteral("Alguém");
    };
    auto *session = new GroupCallSession(Backend::client(), cfg, nameOf, this);
    session->onPeer = [state](const QString &, bool joinedNow) {
        if (state)
            state->playSfx(joinedNow ? Sfx::presence : Sfx::callEnd);
    };
    m_home.groupCall = session;
    session->start();
    m_home.refreshActiveCalls();

    QWidget *host = m_home.screen() ? m_home.screen()->window() : nullptr;
    auto personInfo = [self](const QString &userId) {
        return self ? self->callPersonInfo(userId)
                    : CallPersonInfo{colorFor(userId), QStringLiteral("Alguém"), std::nullopt};
    };
    auto *screen = new GroupCallScreen(session, entry->name, personInfo, host);
    screen->setAttribute(Qt::WA_DeleteOnClose);
    screen->setWindowFlag(Qt::FramelessWindowHint);
    if (host)
        screen->setGeometry(host->geometry());
    m_group = screen;
    QPointer<GroupCallSession> guard(session);
    connect(screen, &QDialog::finished, this, [this, guard] { groupCallClosed(guard); });
    screen->open();
    refreshBanner();
}

QCoro::Task<> HomeCalls::groupCallClosed(QPointer<GroupCallSession> session)
{
    QPointer<HomeCalls> self(this);
    if (!session)
        co_return;
    co_await session->leave();
    if (!self || !session)
        co_return;
    session->dispose();
    const std::optional<QString> error = session->error();
    if (m_home.groupCall == session)
        m_home.groupCall = nullptr;
    session->deleteLater();
    if (!m_home.shown())
        co_return;
    if (error && !error->isEmpty())
        m_home.toast(*error);
    m_home.refreshActiveCalls();
    try {
        const QList<CallHistoryEntry> history = co_await Backend::myCallHistory();
        if (self && m_home.shown()) {
            m_home.callHistory = history;
            m_home.rebuild();
        }
    } catch (...) {
    }
}

CallPersonInfo HomeCalls::callPersonInfo(const QString &userId) const
{
    auto http = [](const std::optional<QString> &url) -> std::optional<QString> {
        if (url && url->startsWith(QLatin1String("http")))
            return url;
        return std::nullopt;
    };
    if (userId == m_home.userId())
        return {colorFor(userId), m_home.myName, http(m_home.myAvatarUrl)};
    for (const auto &list : std::as_const(m_home.members))
        for (const GroupMember &m : list)
            if (m.userId == userId)
                return {colorFor(userId), m.displayName, m.avatarUrl};
    if (ContactPtr c = m_home.contactById(userId))
        return {c->color, c->name, http(c->avatarUrl)};
    return {colorFor(userId), m_home.memberName(userId), std::nullopt};
}

QWidget *HomeCalls::buildBanner(QWidget *parent)
{
    auto *banner = new QWidget(parent);
    banner->setObjectName(QStringLiteral("groupCallBanner"));
    banner->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(12);
    auto *icon = Theme::iconLabel(icons::call, 22, QColor(0xFF2DBE6C), banner);
    row->addWidget(icon);
    auto *text = new QVBoxLayout;
    text->setSpacing(1);
    auto *title = new QLabel(banner);
    title->setObjectName(QStringLiteral("groupCallBannerTitle"));
    title->setFont(Theme::font(14, QFont::Bold));
    text->addWidget(title);
    auto *who = new QLabel(banner);
    who->setObjectName(QStringLiteral("groupCallBannerPeople"));
    who->setFont(Theme::font(12));
    who->setMinimumWidth(40);
    who->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->addWidget(who);
    row->addLayout(text, 1);
    auto *withVideo = new QPushButton(QStringLiteral("Entrar com vídeo"), banner);
    withVideo->setObjectName(QStringLiteral("groupCallJoinVideo"));
    auto *join = new QPushButton(QStringLiteral("Entrar"), banner);
    join->setObjectName(QStringLiteral("groupCallJoin"));
    for (QPushButton *b : {withVideo, join}) {
        b->setProperty("mwRole", "filled");
        b->setCursor(Qt::PointingHandCursor);
        b->setAccessibleName(b->text());
        row->addWidget(b);
    }
    connect(withVideo, &QPushButton::clicked, this, [this] {
        if (ContactPtr g = m_home.person(); g && g->isGroup)
            joinGroupCall(g, true);
    });
    connect(join, &QPushButton::clicked, this, [this] {
        if (ContactPtr g = m_home.person(); g && g->isGroup)
            joinGroupCall(g, false);
    });
    banner->hide();
    m_banner = banner;
    connect(&m_home, &HomeState::rebuilt, banner, [this] { refreshBanner(); });
    refreshBanner();
    return banner;
}

void HomeCalls::refreshBanner()
{
    QWidget *banner = m_banner;
    if (!banner)
        return;
    const ContactPtr open = m_home.shown() ? m_home.person() : nullptr;
    const auto running = open && open->isGroup ? m_home.activeCalls.constFind(open->id) : m_home.activeCalls.cend();
    if (running == m_home.activeCalls.cend()) {
        banner->hide();
        return;
    }
    const ActiveCall &call = *running;
    banner->setStyleSheet(QStringLiteral("#groupCallBanner { background: %1; border-bottom: 1px solid %2; }")
                              .arg(m_home.panel().name(QColor::HexArgb), m_home.line().name(QColor::HexArgb)));
    auto *title = banner->findChild<QLabel *>(QStringLiteral("groupCallBannerTitle"));
    auto *who = banner->findChild<QLabel *>(QStringLiteral("groupCallBannerPeople"));
    title->setText(call.video ? QStringLiteral("Chamada de vídeo em andamento")
                              : QStringLiteral("Chamada de voz em andamento"));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(m_home.fg().name()));
    QString line;
    if (call.participants.isEmpty()) {
        line = QStringLiteral("Ninguém na chamada agora");
    } else {
        QStringList names;
        for (const CallPerson &p : call.participants)
            names.append(p.name.section(u' ', 0, 0));
        line = QString::number(call.participants.size()) + QStringLiteral(" na chamada: ")
               + names.join(QStringLiteral(", "));
    }
    who->setProperty("fullText", line);
    who->setToolTip(line);
    who->setText(who->fontMetrics().elidedText(line, Qt::ElideRight, qMax(120, banner->width() - 360)));
    who->setStyleSheet(QStringLiteral("color: %1;").arg(m_home.muted().name()));
    banner->findChild<QPushButton *>(QStringLiteral("groupCallJoinVideo"))
        ->setVisible(call.video && call.participants.size() < 4);
    banner->show();
}

} // namespace mw
