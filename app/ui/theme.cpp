#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QStyle>
#include <QToolButton>

namespace mw {

namespace {

QColor rgb(quint32 argb) { return QColor::fromRgba(argb); }

// Both schemes pass through here as their last step, so the title bar and window frame look the
// same in light and dark.
Palette makeFrameColours(Palette p)
{
    // A shade under the brand blue 0xFF1976E8: white text on it reaches 4.5:1.
    p.titleBar = rgb(0xFF1974E4);
    p.titleBarIcon = rgb(0xFF64D8F5);
    p.onTitleBar = rgb(0xFFFFFFFF);
    p.titleBarHover = QColor(255, 255, 255, 38);
    // Darker, not lighter, than the bar, so its white text stays readable.
    p.titleBarBadge = QColor(0, 0, 0, 40);
    p.closeHover = rgb(0xFFE5484D);
    p.statusStrip = rgb(0xFF173E78);
    p.onStatusStrip = QColor(255, 255, 255, 190);
    p.statusDot = rgb(0xFF68D6A3);
    p.frameBackground = rgb(0xFF172746);
    return p;
}

// Tonal values of the Material 3 scheme for seed 0xFF1976E8, light brightness.
Palette makeLight()
{
    Palette p;
    p.dark = false;
    p.primary = rgb(0xFF005BC1);
    p.onPrimary = rgb(0xFFFFFFFF);
    p.primaryContainer = rgb(0xFFD8E2FF);
    p.onPrimaryContainer = rgb(0xFF001A41);
    p.secondary = rgb(0xFF565E71);
    p.onSecondary = rgb(0xFFFFFFFF);
    p.secondaryContainer = rgb(0xFFDAE2F9);
    p.onSecondaryContainer = rgb(0xFF131C2C);
    p.tertiary = rgb(0xFF705574);
    p.onTertiary = rgb(0xFFFFFFFF);
    p.tertiaryContainer = rgb(0xFFFAD8FC);
    p.onTertiaryContainer = rgb(0xFF29132E);
    p.error = rgb(0xFFBA1A1A);
    p.onError = rgb(0xFFFFFFFF);
    p.errorContainer = rgb(0xFFFFDAD6);
    p.onErrorContainer = rgb(0xFF410002);
    p.surface = rgb(0xFFFAF9FF);
    p.onSurface = rgb(0xFF1A1B1F);
    p.surfaceVariant = rgb(0xFFE1E2EC);
    p.onSurfaceVariant = rgb(0xFF44474F);
    p.surfaceContainer = rgb(0xFFEEEDF4);
    p.surfaceContainerHigh = rgb(0xFFE8E7EF);
    p.outline = rgb(0xFF74777F);
    p.outlineVariant = rgb(0xFFC4C6D0);
    p.inverseSurface = rgb(0xFF2F3033);
    p.inverseOnSurface = rgb(0xFFF1F0F4);

    p.background = rgb(0xFFF5F8FC);
    p.card = rgb(0xFFFFFFFF); // surface of the scheme, lifted
    p.divider = p.outlineVariant;
    p.inputFill = rgb(0xFFF3F6FA);
    p.inputHint = rgb(0xFF657286); // 0xFF718096 darkened to 4.5:1 on the field
    p.inputBorder = rgb(0xFFE1E8F0);
    p.inputBorderFocused = rgb(0xFF1976E8);
    p.inputBorderFocusedWidth = 1.0;
    p.text = p.onSurface;
    p.mutedText = p.onSurfaceVariant;
    p.success = rgb(0xFF1C8756); // 4.5:1 on white
    return makeFrameColours(p);
}

// Material 3 scheme for seed 0xFF64D8F5, dark brightness, surface 0xFF172746.
Palette makeDark()
{
    Palette p;
    p.dark = true;
    p.primary = rgb(0xFF4FD8EB);
    p.onPrimary = rgb(0xFF00363D);
    p.primaryContainer = rgb(0xFF004F58);
    p.onPrimaryContainer = rgb(0xFF97F0FF);
    p.secondary = rgb(0xFFB1CBD0);
    p.onSecondary = rgb(0xFF1C3438);
    p.secondaryContainer = rgb(0xFF334B4F);
    p.onSecondaryContainer = rgb(0xFFCDE7EC);
    p.tertiary = rgb(0xFFBAC6EA);
    p.onTertiary = rgb(0xFF24304D);
    p.tertiaryContainer = rgb(0xFF3B4664);
    p.onTertiaryContainer = rgb(0xFFDAE2FF);
    p.error = rgb(0xFFFFB4AB);
    p.onError = rgb(0xFF690005);
    p.errorContainer = rgb(0xFF93000A);
    p.onErrorContainer = rgb(0xFFFFDAD6);
    p.surface = rgb(0xFF172746);
    p.onSurface = rgb(0xFFDEE3E5);
    p.surfaceVariant = rgb(0xFF3F484A);
    p.onSurfaceVariant = rgb(0xFFBFC8CA);
    p.surfaceContainer = rgb(0xFF1C2C4B);
    p.surfaceContainerHigh = rgb(0xFF243657);
    p.outline = rgb(0xFF899294);
    p.outlineVariant = rgb(0xFF3F484A);
    p.inverseSurface = rgb(0xFFDEE3E5);
    p.inverseOnSurface = rgb(0xFF2B3133);

    p.background = rgb(0xFF101827);
    p.card = rgb(0xFF172746);
    p.divider = rgb(0xFF2A3B59);
    p.inputFill = rgb(0xFF202F49);
    p.inputHint = rgb(0xFFA6B5CA);
    p.inputBorder = rgb(0xFF344663);
    p.inputBorderFocused = rgb(0xFF64D8F5);
    p.inputBorderFocusedWidth = 1.4;
    p.text = p.onSurface;
    p.mutedText = p.onSurfaceVariant;
    p.success = rgb(0xFF68D6A3);
    return makeFrameColours(p);
}

// The current scheme for the whole process. It starts as light, but nothing is pushed to the
// application until apply() runs.
bool g_dark = false;

// Covers a window that already has its new look with a picture of the old one, then fades the
// picture out.
void crossFade(QWidget *top, const QPixmap &before)
{
    auto *overlay = new QLabel(top);
    // Clicks pass through to the real widgets while the fade runs.
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setPixmap(before);
    overlay->setGeometry(top->rect());
    auto *effect = new QGraphicsOpacityEffect(overlay);
    effect->setOpacity(1.0);
    overlay->setGraphicsEffect(effect);
    overlay->show();
    overlay->raise();
    // The overlay owns both the effect and the animation, so the deleteLater below frees all
    // three, and closing the window during a fade does too.
    auto *anim = new QPropertyAnimation(effect, "opacity", overlay);
    anim->setDuration(metrics::themeSwitchMs);
    anim->setStartValue(1.0);
    anim->setEndValue(0.0);
    anim->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(anim, &QPropertyAnimation::finished, overlay, &QObject::deleteLater);
    anim->start();
}

} // namespace

Theme::Theme(QObject *parent) : QObject(parent) {}

Theme *Theme::instance()
{
    // Made on first use and owned by the application object, so a QApplication must exist before
    // the first call.
    static Theme *t = new Theme(qApp);
    return t;
}

const Palette &Theme::light()
{
    // Built once and kept to the end of the program, so the returned reference stays valid.
    static const Palette p = makeLight();
    return p;
}

const Palette &Theme::dark()
{
    static const Palette p = makeDark();
    return p;
}

// The reference names one fixed scheme: code that keeps it across a switch goes on seeing the old
// colours and must ask again after changed.
const Palette &Theme::palette() { return g_dark ? dark() : light(); }
bool Theme::isDark() { return g_dark; }

QStringList Theme::fontFamilies()
{
    return {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")};
}

QFont Theme::font(int pixelSize, int weight)
{
    QFont f;
    // Qt tries the families in order and takes a later one when an earlier one is not installed.
    f.setFamilies(fontFamilies());
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont Theme::iconFont(int pixelSize)
{
    QFont f(QStringLiteral("Material Icons"));
    f.setPixelSize(pixelSize);
    // Without this, Qt would fill a code point the icon font lacks with a glyph from some other
    // font.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

void Theme::loadFonts(const QString &folder)
{
    const QDir dir(folder);
    // A folder that does not exist gives an empty list, so nothing is loaded and no error is
    // raised.
    for (const QString &name : dir.entryList({"*.ttf", "*.otf"}, QDir::Files))
        QFontDatabase::addApplicationFont(dir.filePath(name));
}

QLabel *Theme::iconLabel(char16_t codePoint, int pixelSize, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(glyph(codePoint), parent);
    l->setFont(iconFont(pixelSize));
    l->setAlignment(Qt::AlignCenter);
    // The label's own style sheet wins over the application-wide QLabel rules. The colour is fixed
    // here, so it does not follow a later theme switch.
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    return l;
}

QToolButton *Theme::iconButton(char16_t codePoint, const QString &toolTip, QWidget *parent, int pixelSize,
                               int buttonSize)
{
    auto *b = new QToolButton(parent);
    b->setText(glyph(codePoint));
    b->setFont(iconFont(pixelSize));
    b->setToolTip(toolTip);
    b->setAccessibleName(toolTip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::TabFocus);
    b->setFixedSize(buttonSize, buttonSize);
    b->setProperty("mwRole", "icon");
    return b;
}

QIcon Theme::icon(char16_t codePoint, const QColor &color, int pixelSize)
{
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is sized in device pixels but painted in logical ones: an icon of 24 at a ratio
    // of 2 gets 48 by 48 pixels and is still drawn in a 24 by 24 box.
    QPixmap pm(QSize(pixelSize, pixelSize) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(pixelSize));
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, glyph(codePoint));
    // Painting must be finished before the pixmap is shared with the icon.
    painter.end();
    return QIcon(pm);
}

void Theme::setRole(QWidget *w, const char *role)
{
    w->setProperty("mwRole", QString::fromLatin1(role));
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    w->setAttribute(Qt::WA_StyledBackground, true);
    // A role set after the widget was polished needs a re-polish to take effect.
    w->style()->unpolish(w);
    w->style()->polish(w);
}

QString Theme::css(const QColor &c)
{
    // Opaque colours use the short hex form. The others need rgba, where Qt accepts alpha from 0
    // to 255, so white at 38 becomes rgba(255,255,255,38).
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Reads only the palette it is given, not the current flag, so the text for either scheme can be
// made at any time.
QString Theme::styleSheet(const Palette &p)
{
    // The focused border of the dark theme is 1.4 px; style sheets draw whole pixels, so the
    // focused field gets 2 px with the padding reduced to keep the text where it was.
    const int focusW = qMax(1, qRound(p.inputBorderFocusedWidth + 0.1));
    // In dark, 1.4 + 0.1 rounds to a border of 2, and the padding becomes 12 + 1 - 2 = 11; 2 + 11
    // equals the unfocused 1 + 12, so the text does not move. In light, 1.1 rounds to 1 and the
    // padding stays 12.
    const int pad = 12;
    // Between rules of equal weight the later one wins, so the padding rules for the multi-line
    // editors must stay below the general field rules they override.
    QString s = QStringLiteral(R"(
QWidget { color: %TEXT%; }
QWidget[mwRole="page"] { background: %BG%; }
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QComboBox {
  background: %FILL%; color: %TEXT%;
  border: 1px solid %BORDER%; border-radius: 12px;
  padding: 0px %PAD%px; min-height: 46px;
  selection-background-color: %PRIMARY%; selection-color: %ONPRIMARY%;
}
QTextEdit, QPlainTextEdit { padding: 8px %PAD%px; }
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus {
  border: %FW%px solid %FOCUS%; padding: 0px %PADF%px;
}
QTextEdit:focus, QPlainTextEdit:focus { padding: %PADFV%px %PADF%px; }
QLineEdit:disabled { color: %HINT%; }
QPushButton {
  font-size: 14px; font-weight: 600; min-height: 40px; border-radius: 20px;
  padding: 0px 20px; border: none; background: transparent; color: %PRIMARY%;
}
QPushButton[mwRole="filled"] { background: %PRIMARY%; color: %ONPRIMARY%; }
QPushButton[mwRole="filled"]:hover { background: %PRIMARYHOVER%; }
QPushButton[mwRole="filled"]:disabled { background: %DISABLEDBG%; color: %DISABLEDFG%; }
QPushButton[mwRole="tonal"] { background: %SECCONT%; color: %ONSECCONT%; }
QPushButton[mwRole="outlined"] { border: 1px solid %OUTLINE%; color: %PRIMARY%; }
QPushButton[mwRole="text"] { color: %PRIMARY%; padding: 0px 12px; }
QPushButton[mwRole="danger"] { background: %ERROR%; color: %ONERROR%; }
QPushButton:hover { background: %HOVER%; }
QPushButton:disabled { color: %DISABLEDFG%; }
QToolButton[mwRole="icon"] { border: none; border-radius: 18px; background: transparent; color: %MUTED%; }
QToolButton[mwRole="icon"]:hover { background: %HOVER%; }
QLabel { background: transparent; }
QLabel[mwRole="title"] { font-size: 22px; font-weight: 700; color: %TEXT%; }
QLabel[mwRole="subtitle"] { font-size: 16px; font-weight: 600; color: %TEXT%; }
QLabel[mwRole="muted"] { color: %MUTED%; }
QLabel[mwRole="error"] { color: %ERROR%; }
QLabel[mwRole="success"] { color: %SUCCESS%; }
QLabel[mwRole="link"] { color: %PRIMARY%; }
QFrame[mwRole="card"], QWidget[mwRole="card"] {
  background: %CARD%; border: 1px solid %DIVIDER%; border-radius: 16px;
}
QFrame[mwRole="divider"] { background: %DIVIDER%; border: none; }
QCheckBox { spacing: 8px; }
QToolTip { background: %INVSURF%; color: %INVON%; border: none; padding: 4px 8px; border-radius: 6px; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %OUTLINEVAR%; border-radius: 3px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; width: 0px; }
QMenu { background: %CARD%; border: 1px solid %DIVIDER%; padding: 4px; }
QMenu::item { padding: 6px 16px; border-radius: 6px; }
QMenu::item:selected { background: %HOVER%; }
)");
    QColor hover = p.primary;
    hover.setAlpha(p.dark ? 36 : 20);
    QColor disabledBg = p.onSurface;
    // Disabled parts are the text colour at low alpha, about 12 % for the background and 38 % for
    // the label, so they blend with whatever lies beneath.
    disabledBg.setAlpha(30);
    QColor disabledFg = p.onSurface;
    disabledFg.setAlpha(97);
    // A factor of 112 means 12 % lighter or darker; the hovered button moves away from its label
    // colour in both schemes.
    const QColor primaryHover = p.dark ? p.primary.lighter(112) : p.primary.darker(112);
    const QList<QPair<QString, QString>> vars = {
        {"%TEXT%", css(p.text)},
        {"%BG%", css(p.background)},
        {"%FILL%", css(p.inputFill)},
        {"%BORDER%", css(p.inputBorder)},
        {"%FOCUS%", css(p.inputBorderFocused)},
        {"%HINT%", css(p.inputHint)},
        {"%PRIMARY%", css(p.primary)},
        {"%ONPRIMARY%", css(p.onPrimary)},
        {"%PRIMARYHOVER%", css(primaryHover)},
        {"%SECCONT%", css(p.secondaryContainer)},
        {"%ONSECCONT%", css(p.onSecondaryContainer)},
        {"%OUTLINE%", css(p.outline)},
        {"%OUTLINEVAR%", css(p.outlineVariant)},
        {"%ERROR%", css(p.error)},
        {"%ONERROR%", css(p.onError)},
        {"%SUCCESS%", css(p.success)},
        {"%MUTED%", css(p.mutedText)},
        {"%CARD%", css(p.card)},
        {"%DIVIDER%", css(p.divider)},
        {"%INVSURF%", css(p.inverseSurface)},
        {"%INVON%", css(p.inverseOnSurface)},
        {"%HOVER%", css(hover)},
        {"%DISABLEDBG%", css(disabledBg)},
        {"%DISABLEDFG%", css(disabledFg)},
        {"%FW%", QString::number(focusW)},
        {"%PAD%", QString::number(pad)},
        {"%PADF%", QString::number(pad + 1 - focusW)},
        {"%PADFV%", QString::number(8 + 1 - focusW)},
    };
    // The percent signs on both sides keep names apart: %PAD% does not match inside %PADF%, nor
    // %PRIMARY% inside %ONPRIMARY%, so the order of the list does not matter.
    for (const auto &[k, v] : vars)
        s.replace(k, v);
    return s;
}

// Does its work even when the scheme is unchanged, which the first call at start-up relies on when
// the choice is light.
void Theme::apply(bool dark)
{
    // Must come first, because palette() on the next line picks the scheme by this flag.
    g_dark = dark;
    const Palette &p = palette();
    QApplication::setFont(font());

    QPalette qp;
    qp.setColor(QPalette::Window, p.background);
    qp.setColor(QPalette::WindowText, p.text);
    qp.setColor(QPalette::Base, p.inputFill);
    qp.setColor(QPalette::AlternateBase, p.surfaceContainer);
    qp.setColor(QPalette::Text, p.text);
    qp.setColor(QPalette::PlaceholderText, p.inputHint);
    qp.setColor(QPalette::Button, p.card);
    qp.setColor(QPalette::ButtonText, p.primary);
    qp.setColor(QPalette::Highlight, p.primary);
    qp.setColor(QPalette::HighlightedText, p.onPrimary);
    qp.setColor(QPalette::ToolTipBase, p.inverseSurface);
    qp.setColor(QPalette::ToolTipText, p.inverseOnSurface);
    qp.setColor(QPalette::Link, p.primary);
    qp.setColor(QPalette::Mid, p.divider);
    // Calls without a group set the colour for all groups, so the disabled variants have to follow
    // them or they would be overwritten.
    qp.setColor(QPalette::Disabled, QPalette::Text, p.inputHint);
    qp.setColor(QPalette::Disabled, QPalette::WindowText, p.inputHint);
    QApplication::setPalette(qp);
    qApp->setStyleSheet(styleSheet(p));
    // Emitted last, so that listeners already find the new palette, font and style sheet in place.
    emit instance()->changed(dark);
}

void Theme::setDark(bool dark, bool animate)
{
    // Unlike apply(), a call with the current value does nothing and emits nothing.
    if (dark == g_dark)
        return;
    // The snapshots must be taken before apply(), while the windows still show the old colours.
    QList<QPair<QWidget *, QPixmap>> shots;
    if (animate) {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && !w->isMinimized() && w->width() > 0)
                shots.append({w, w->grab()});
    }
    apply(dark);
    // Only windows that were on screen have a snapshot; without animation the list is empty and
    // the switch is immediate.
    for (const auto &[w, pm] : shots)
        crossFade(w, pm);
}

const HomeBase &homeBase(bool dark)
{
    // Light secondary text 0xFF5F6B7D: the lighter grey it replaces read at 2.8:1 on the
    // selected row and 3.1:1 on white, under the 4.5:1 of body text.
    static const HomeBase light{
        QColor::fromRgba(0xFF202B3C), QColor::fromRgba(0xFF5F6B7D), QColor(Qt::white),
        QColor::fromRgba(0xFFE6EBF2), QColor::fromRgba(0xFFEAF3FF), QColor::fromRgba(0xFFF5F8FC)};
    static const HomeBase night{QColor::fromRgba(0xFFEAF2FF), QColor::fromRgba(0xFFA6B5CA),
                                QColor::fromRgba(0xFF172746), QColor::fromRgba(0xFF2A3B59),
                                QColor::fromRgba(0xFF233C5E), QColor::fromRgba(0xFF101827)};
    return dark ? night : light;
}

} // namespace mw
