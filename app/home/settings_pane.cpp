// The "Configurações" page: every preference with its control and the entries
// into the account's own affairs, in five sections of cards. Each control shows
// its field; a change stores the field and rebuilds, and the rebuild schedules
// the preferences save.

#include "home/home_state.h"
#include "home/account_security.h"
#include "home/settings_page.h"

#include "calls/call_screen.h"
#include "calls/device_settings.h"
#include "entry/legal_texts.h"
#include "home/data_rights.h"
#include "home/home.h"
#include "home/verification.h"
#include "shell/build_settings.h"
#include "shell/desktop_service.h"
#include "ui/settings_row.h"
#include "ui/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace mw {

namespace {

namespace glyphs {
constexpr char16_t palette = 0xE40A, wallpaper = 0xE1BC, tune = 0xE429, volumeUp = 0xE050, musicNote = 0xE405,
                   ringVolume = 0xE0D1, desktop = 0xE30C, speaker = 0xE32D, mic = 0xE029, camera = 0xE412,
                   router = 0xE328, hearing = 0xE023, vpnLock = 0xE62F, storage = 0xE1DB, download = 0xE2C4,
                   deleteForever = 0xE92B, devices = 0xE1B1, edit = 0xE3C9, alternateEmail = 0xE0E6, power = 0xE8AC,
                   policy = 0xEA17, gavel = 0xE90E, personOutline = 0xE7FF, graphicEq = 0xE1B8, accountCircle = 0xE853,
                   tray = 0xE8D2;
} // namespace glyphs

const QColor kHeadingIcon = QColor::fromRgba(0xFF64D8F5);
const QColor kRed = QColor::fromRgba(0xFFE5484D);

// Whole percent of a 0..1 value, halves away from zero (0.425 is a half, though stored as 0.42499...).
int percent(double fraction) { return int(std::lround(fraction * 100.0 + (fraction < 0 ? -1e-9 : 1e-9))); }

// A flat card in the panel colour with a line-coloured border; a line between its rows.
class Card : public QWidget {
public:
    Card(HomeState *state, QWidget *parent) : QWidget(parent), m_state(state)
    {
        setObjectName(QStringLiteral("settingsCard"));
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(1, 6, 1, 6);
        col->setSpacing(0);
    }
    void add(QWidget *row) { static_cast<QVBoxLayout *>(layout())->addWidget(row); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        p.fillPath(path, m_state->panel());
        p.setPen(QPen(m_state->line(), 1));
        p.drawPath(path);
        const QLayout *col = layout();
        for (int i = 1; i < col->count(); ++i) {
            const QWidget *w = col->itemAt(i)->widget();
            if (w && w->isVisible())
                p.fillRect(QRect(66, w->y(), width() - 82, 1), m_state->line());
        }
    }

private:
    HomeState *m_state;
};

// The page under construction: its column, and what each rebuild brings up to date.
struct Page {
    HomeState *state;
    QWidget *content;
    QVBoxLayout *col;
    QList<std::function<void()>> refreshers;
    QList<SettingsRow *> rows;

    void heading(const QString &text, char16_t icon)
    {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(6, 18, 0, 6);
        row->setSpacing(8);
        auto *glyph = Theme::iconLabel(icon, 18, kHeadingIcon, content);
        row->addWidget(glyph);
        auto *l = new QLabel(text, content);
        l->setObjectName(QStringLiteral("settingsHeading"));
        QFont f = Theme::font(11, QFont::Bold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.3);
        f.setCapitalization(QFont::AllUppercase);
        l->setFont(f);
        row->addWidget(l, 1);
        col->addLayout(row);
    }

    Card *card(const QList<QWidget *> &items)
    {
        auto *c = new Card(state, content);
        for (QWidget *w : items) {
            w->setParent(c);
            c->add(w);
        }
        col->addWidget(c);
        return c;
    }

    SettingsRow *row(const char *name, char16_t icon, const QString &title, const QString &subtitle,
                     std::function<void()> action, SettingsRow::End end = SettingsRow::End::arrow)
    {
        auto *r = new SettingsRow(icon, title, subtitle, end, content);
        r->setObjectName(QString::fromLatin1(name));
        if (action)
            QObject::connect(r, &SettingsRow::clicked, state, std::move(action));
        rows.append(r);
        return r;
    }

    // A switch on a field: shows it on every rebuild, stores a change and rebuilds.
    SettingsRow *toggle(const char *name, char16_t icon, const QString &title, const QString &subtitle,
                        std::function<bool()> read, std::function<void(bool)> write)
    {
        auto *r = row(name, icon, title, subtitle, {}, SettingsRow::End::toggle);
        r->setState(read());
        QObject::connect(r, &SettingsRow::toggled, state, std::move(write));
        refreshers.append([r, read] { r->setState(read()); });
        return r;
    }

    // A row that only informs: its title and subtitle are labels a person can read and copy.
    QWidget *info(const char *titleName, const char *subtitleName, char16_t icon, std::function<QString()> title,
                  std::function<QString()> subtitle)
    {
        auto *w = new QWidget(content);
        w->setObjectName(QString::fromLatin1(titleName) + QStringLiteral("Row"));
        auto *row = new QHBoxLayout(w);
        row->setContentsMargins(16, 11, 16, 11);
        row->setSpacing(14);
        auto *glyph = Theme::iconLabel(icon, 20, kHeadingIcon, w);
        glyph->setFixedSize(36, 36);
        glyph->setAlignment(Qt::AlignCenter);
        glyph->setStyleSheet(
            QStringLiteral("color: #64D8F5; background: rgba(100,216,245,0.14); border-radius: 18px;"));
        row->addWidget(glyph);
        auto *text = new QVBoxLayout;
        text->setSpacing(3);
        auto *t = new QLabel(title(), w);
        t->setObjectName(QString::fromLatin1(titleName));
        t->setFont(Theme::font(14, QFont::DemiBold));
        t->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->addWidget(t);
        auto *s = new QLabel(subtitle(), w);
        s->setObjectName(QString::fromLatin1(subtitleName));
        s->setProperty("settingsMuted", true);
        s->setFont(Theme::font(12));
        s->setWordWrap(true);
        s->setTextInteractionFlags(Qt::TextSelectableByMouse);
        s->setVisible(!s->text().isEmpty());
        text->addWidget(s);
        row->addLayout(text, 1);
        refreshers.append([t, s, title, subtitle] {
            t->setText(title());
            s->setText(subtitle());
            s->setVisible(!s->text().isEmpty());
        });
        return w;
    }

    // A slider row: icon, title, the value as a percentage, the slider under them.
    QWidget *slider(const char *name, char16_t icon, const QString &title, int max, std::function<int()> read,
                    std::function<void(int)> write)
    {
        auto *w = new QWidget(content);
        w->setObjectName(QString::fromLatin1(name) + QStringLiteral("Row"));
        auto *outer = new QVBoxLayout(w);
        outer->setContentsMargins(16, 10, 16, 10);
        outer->setSpacing(4);
        auto *top = new QHBoxLayout;
        top->setSpacing(14);
        auto *glyph = Theme::iconLabel(icon, 20, kHeadingIcon, w);
        glyph->setFixedSize(36, 36);
        glyph->setAlignment(Qt::AlignCenter);
        glyph->setStyleSheet(
            QStringLiteral("color: #64D8F5; background: rgba(100,216,245,0.14); border-radius: 18px;"));
        top->addWidget(glyph);
        auto *t = new QLabel(title, w);
        t->setFont(Theme::font(14, QFont::DemiBold));
        top->addWidget(t, 1);
        auto *value = new QLabel(w);
        value->setObjectName(QString::fromLatin1(name) + QStringLiteral("Value"));
        value->setFont(Theme::font(13, QFont::DemiBold));
        top->addWidget(value);
        outer->addLayout(top);
        auto *s = new QSlider(Qt::Horizontal, w);
        s->setObjectName(QString::fromLatin1(name));
        s->setRange(0, max);
        s->setAccessibleName(title);
        s->setCursor(Qt::PointingHandCursor);
        auto *sliderRow = new QHBoxLayout;
        sliderRow->setContentsMargins(50, 0, 0, 0);
        sliderRow->addWidget(s);
        outer->addLayout(sliderRow);
        auto show = [s, value, read] {
            const int v = read();
            if (!s->isSliderDown() && s->value() != v) {
                const QSignalBlocker quiet(s);
                s->setValue(v);
            }
            value->setText(QString::number(v) + u'%');
            s->setAccessibleDescription(value->text());
        };
        show();
        QObject::connect(s, &QSlider::valueChanged, state, std::move(write));
        refreshers.append(show);
        return w;
    }
};

} // namespace

QWidget *HomeState::settingsPage()
{
    auto *scroll = new QScrollArea(view.mainPane);
    scroll->setObjectName(QStringLiteral("settingsPage"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // The rows are the tab stops; the page follows the focused one.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setAccessibleName(QStringLiteral("Configurações"));
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settingsContent"));
    content->setAutoFillBackground(false);
    auto *outer = new QHBoxLayout(content);
    outer->setContentsMargins(32, 28, 32, 36);
    auto *column = new QWidget(content);
    column->setMaximumWidth(820);
    outer->addWidget(column, 1);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);

    auto *page = new Page{this, column, col, {}, {}};
    QPointer<HomeState> self(this);

    // Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    auto *headerIcon = Theme::iconLabel(icons::settings, 30, kHeadingIcon, column);
    header->addWidget(headerIcon, 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto *title = new QLabel(QStringLiteral("Configurações"), column);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(Theme::font(22, QFont::Bold));
    titles->addWidget(title);
    auto *subtitle = new QLabel(QStringLiteral("Personalize sua experiência no Murmelwick"), column);
    subtitle->setObjectName(QStringLiteral("settingsSubtitle"));
    subtitle->setProperty("settingsMuted", true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    col->addLayout(header);

    // APARÊNCIA
    page->heading(QStringLiteral("Aparência"), glyphs::palette);
    page->card({
        page->toggle(
            "themeButton", icons::darkMode, QStringLiteral("Modo noturno"),
            QStringLiteral("Aplicar o tema escuro em toda a interface"), [this] { return m_dark; },
            [this](bool on) {
                if (m_screen)
                    m_screen->requestDark(on);
            }),
        page->row("paletteButton", glyphs::palette, QStringLiteral("Paletas de cores"),
                  QStringLiteral("Personalize as bolhas e os tons do modo noturno"), [this] { showPaletteSettings(); }),
        page->info(
            "wallpaperTitle", "wallpaperText", glyphs::wallpaper,
            [] { return QStringLiteral("Papel de parede das conversas"); },
            [this] { return QStringLiteral("Nuvens minimalistas • %1% de intensidade").arg(percent(wallpaper)); }),
        page->slider(
            "wallpaperSlider", glyphs::tune, QStringLiteral("Intensidade das nuvens"), 100,
            [this] { return percent(wallpaper); },
            [this](int v) {
                wallpaper = v / 100.0;
                rebuild();
            }),
    });

    // NOTIFICAÇÕES E SONS
    page->heading(QStringLiteral("Notificações e sons"), icons::notifications);
    page->card({
        page->toggle(
            "notificationsSwitch", icons::notifications, QStringLiteral("Notificações"), QString(),
            [this] { return notifications; },
            [this](bool on) {
                notifications = on;
                rebuild();
            }),
        page->toggle(
            "soundsSwitch", glyphs::musicNote, QStringLiteral("Som de mensagens"), QString(), [this] { return sounds; },
            [this](bool on) {
                sounds = on;
                rebuild();
            }),
        page->toggle(
            "callSoundsSwitch", glyphs::ringVolume, QStringLiteral("Som de chamadas"), QString(),
            [this] { return callSounds; },
            [this](bool on) {
                callSounds = on;
                rebuild();
            }),
        page->toggle(
            "closeToTraySwitch", glyphs::desktop, QStringLiteral("Manter na bandeja ao fechar"),
            QStringLiteral("O X da janela esconde o Murmelwick perto do relógio e você continua recebendo "
                           "mensagens e chamadas"),
            [] { return DesktopService::instance()->closeToTray(); },
            [this](bool on) {
                DesktopService::instance()->setCloseToTray(on);
                rebuild();
            }),
        page->toggle(
            "presenceSoundsSwitch", icons::person, QStringLiteral("Som de presença"),
            QStringLiteral("Quando um contato fica online"), [this] { return presenceSounds; },
            [this](bool on) {
                presenceSounds = on;
                rebuild();
            }),
        page->toggle(
            "previewSwitch", icons::visibility, QStringLiteral("Prévia de mensagens"),
            QStringLiteral("Preferência local para futuras notificações"), [this] { return preview; },
            [this](bool on) {
                preview = on;
                rebuild();
            }),
    });

    // ÁUDIO E VÍDEO
    page->heading(QStringLiteral("Áudio e vídeo"), icons::videocam);
    SettingsRow *micRow = page->row("micRow", icons::mic, QStringLiteral("Microfone"), microphone,
                                    [self] { chooseDevice(self, QStringLiteral("mic")); });
    SettingsRow *speakerRow = page->row("speakerRow", glyphs::speaker, QStringLiteral("Saída de áudio"), speaker,
                                        [self] { chooseDevice(self, QStringLiteral("speaker")); });
    SettingsRow *cameraRow = page->row("cameraRow", icons::videocam, QStringLiteral("Câmera"), camera,
                                       [self] { chooseDevice(self, QStringLiteral("cam")); });
    page->refreshers.append([this, micRow, speakerRow, cameraRow] {
        micRow->setSubtitle(microphone);
        speakerRow->setSubtitle(speaker);
        cameraRow->setSubtitle(camera);
    });
    page->card({
        micRow,
        speakerRow,
        cameraRow,
        page->slider(
            "volumeSlider", glyphs::volumeUp, QStringLiteral("Volume de saída"), 100,
            [this] { return int(std::lround(speakerVolume)); },
            [this](int v) {
                speakerVolume = v;
                rebuild();
            }),
        page->row("micTestRow", glyphs::graphicEq, QStringLiteral("Testar microfone"),
                  QStringLiteral("Grava 5 segundos, mostra o nível e toca de volta"), [this] { testMic(this); }),
        page->row("cameraTestRow", glyphs::camera, QStringLiteral("Testar câmera"),
                  QStringLiteral("Mostra a prévia da câmera escolhida"), [self] { openCall(self); }),
        page->row("relayTestRow", glyphs::router, QStringLiteral("Testar servidor de chamadas"),
                  QStringLiteral("Confere se o TURN está ativo (chamadas entre redes diferentes)"),
                  [self] { testTurnFlow(self); }),
        page->toggle(
            "noiseCancelSwitch", glyphs::hearing, QStringLiteral("Cancelamento de ruído"),
            QStringLiteral("Reduz ruído de fundo, eco e variação de volume nas chamadas"),
            [this] { return noiseCancel; },
            [this](bool on) {
                noiseCancel = on;
                rebuild();
            }),
        page->toggle(
            "hideIpSwitch", glyphs::vpnLock, QStringLiteral("Proteger meu endereço IP"),
            QStringLiteral("Faz as chamadas passarem sempre pelo servidor, para os outros não verem o seu IP. "
                           "Usa mais internet e pode aumentar o atraso."),
            [this] { return hideIp; },
            [this](bool on) {
                hideIp = on;
                rebuild();
            }),
    });

    // PRIVACIDADE E SEGURANÇA
    page->heading(QStringLiteral("Privacidade e segurança"), icons::security);
    SettingsRow *mfaRow = page->row("mfaButton", icons::verifiedUser, QStringLiteral("Autenticação em dois fatores"),
                                    QString(), [self] { mfaFlow(self); });
    page->refreshers.append([this, mfaRow] {
        mfaRow->setSubtitle(mfaEnabled ? QStringLiteral("Ativada • protegida por app autenticador")
                                       : QStringLiteral("Desativada • proteja sua conta com um app autenticador"));
        mfaRow->setEnd(mfaEnabled ? SettingsRow::End::check : SettingsRow::End::arrow);
    });
    SettingsRow *blockedRow =
        page->row("blockedContactsButton", icons::block, QStringLiteral("Contatos bloqueados"),
                  QStringLiteral("Veja e desbloqueie quem você bloqueou"), [this] { blockedListFlow(); });
    blockedRow->setIconColor(kRed);
    SettingsRow *deleteRow =
        page->row("deleteAccountButton", glyphs::deleteForever, QStringLiteral("Excluir minha conta"),
                  QStringLiteral("Apaga os seus dados de forma permanente"), [self] { deleteAccountFlow(self); });
    deleteRow->setTitleColor(kRed);
    deleteRow->setIconColor(kRed);
    page->card({
        mfaRow,
        page->row("passwordButton", icons::key, QStringLiteral("Alterar senha"),
                  QStringLiteral("Troque a senha da sua conta"), [self] { changePasswordFlow(self); }),
        page->row("storageButton", glyphs::storage, QStringLiteral("Espaço de anexos"),
                  QStringLiteral("Veja quanto espaço você já usou"), [self] { storageFlow(self); }),
        page->row("verificationButton", icons::verifiedUser, QStringLiteral("Verificação"),
                  QStringLiteral("Peça o seu selo e veja o que cada um significa"), [self] { verificationFlow(self); }),
        blockedRow,
        page->row("exportButton", glyphs::download, QStringLiteral("Baixar meus dados"),
                  QStringLiteral("Receba um arquivo com os seus dados (LGPD)"), [self] { exportDataFlow(self); }),
        deleteRow,
        page->row("devicesButton", glyphs::devices, QStringLiteral("Dispositivos e sessões"),
                  QStringLiteral("Veja onde sua conta está conectada e desconecte aparelhos"),
                  [self] { devicesFlow(self); }),
    });

    // CONTA
    page->heading(QStringLiteral("Conta"), glyphs::accountCircle);
    SettingsRow *quitRow = page->row("quitRow", glyphs::power, QStringLiteral("Fechar o Murmelwick por completo"),
                                     QStringLiteral("Também dá para usar o botão direito no ícone da bandeja > Sair"),
                                     [] { DesktopService::instance()->quit(); });
    quitRow->setIconColor(kRed);
    SettingsRow *signOutRow = page->row("signOutButton", icons::logout, QStringLiteral("Sair da conta"), QString(),
                                        [self] { signOutFlow(self); });
    signOutRow->setIconColor(kRed);
    const QString version = QStringLiteral("Versão %1 (beta)").arg(QString::fromLatin1(build::version));
    page->card({
        page->row("editProfileRow", glyphs::edit, QStringLiteral("Editar perfil"),
                  QStringLiteral("Nome, presença e mensagem pessoal"), [self] { editProfile(self); }),
        page->info(
            "homeUsername", "homeAccount", glyphs::alternateEmail, [this] { return QStringLiteral("@") + myUsername; },
            [] { return Backend::initialized() ? Backend::email().value_or(QString()) : QString(); }),
        quitRow,
        signOutRow,
        page->row("privacyRow", glyphs::policy, QStringLiteral("Política de Privacidade"),
                  QStringLiteral("Quais dados coletamos e como usamos"),
                  [this] { openLegal(this, LegalKind::privacy); }),
        page->row("termsRow", glyphs::gavel, QStringLiteral("Termos de Uso"),
                  QStringLiteral("As regras de utilização do Murmelwick"),
                  [this] { openLegal(this, LegalKind::terms); }),
        page->row("aboutRow", icons::info, QStringLiteral("Sobre o Murmelwick"), version,
                  [this, version] {
                      info(QStringLiteral("Sobre o Murmelwick"),
                           version
                               + QStringLiteral("\n\nUm mensageiro com a alma dos anos 2016 a 2018: mensagens, "
                                                "chamadas de voz e vídeo, e segurança em primeiro lugar."));
                  }),
    });
    col->addStretch(1);
    scroll->setWidget(content);

    // Every rebuild shows the fields as they are now, in the current colours.
    auto refresh = [this, page, content] {
        const RowInk ink{fg(), muted(), accent, [this] {
                             QColor h = fg();
                             h.setAlpha(m_dark ? 18 : 10);
                             return h;
                         }()};
        for (SettingsRow *r : std::as_const(page->rows))
            r->setInk(ink);
        for (const auto &f : std::as_const(page->refreshers))
            f();
        const QString sheet = QStringLiteral("QLabel#settingsHeading, QLabel[settingsMuted=\"true\"] { color: %1; }")
                                  .arg(Theme::css(muted()));
        if (content->styleSheet() != sheet)
            content->setStyleSheet(sheet);
        content->update();
    };
    refresh();
    connect(this, &HomeState::rebuilt, scroll, refresh);
    // A row that gets the focus (keyboard or screen reader) is scrolled into view.
    connect(qApp, &QApplication::focusChanged, scroll, [scroll, content](QWidget *, QWidget *now) {
        if (now && content->isAncestorOf(now))
            scroll->ensureWidgetVisible(now, 16, 16);
    });
    connect(scroll, &QObject::destroyed, this, [page] { delete page; });
    return scroll;
}

} // namespace mw
